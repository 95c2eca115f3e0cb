#include "host_main.h"

int main(int argc, char** argv) { return velmor::host::runHost(argc, argv); }
