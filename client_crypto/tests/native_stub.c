/* Stands in for the native crypto library: counts its initialisation calls. */
static int g_calls = 0;

#ifdef NATIVE_STUB_WITH_INIT
__attribute__((visibility("default"))) void velmor_client_crypto_init(void) { ++g_calls; }
#endif
__attribute__((visibility("default"))) int native_stub_calls(void) { return g_calls; }
