/* The app-control layer: native game applications (choose, launch, focus, quit, permissions).
 * One JSON entry point: an operation name and a JSON request text in, a newly allocated JSON reply
 * text out, {"value": ...} or {"error": "sentence"}, released with kv_mac_app_free. Synchronous;
 * called on the main thread. */
#ifndef CORVANTA_NATIVE_APP_CONTROL_H
#define CORVANTA_NATIVE_APP_CONTROL_H

#ifdef __cplusplus
extern "C" {
#endif

char* kv_mac_app_command(const char* operation, const char* request);
void kv_mac_app_free(char* reply);

#ifdef __cplusplus
}
#endif

#endif
