// The broker of the simulated air: velmor_sim_air <socket path>. Runs until killed.
#include "simulated_air.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: velmor_sim_air <socket path>\n");
        return 2;
    }
    velmor::radio::SimulatedAirBroker broker;
    if (!broker.listen(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "velmor_sim_air: cannot listen\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
