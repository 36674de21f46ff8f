/* The window-capture layer: captured game windows shown in viewer windows. One JSON entry point:
 * an optional native window and a JSON request text in, a newly allocated JSON reply text out,
 * {"result": ...} or {"error": "sentence"}, released with corva_capture_free. Requests run on the
 * main thread, at once when called there. */
#ifndef CORVANTA_NATIVE_CAPTURE_H
#define CORVANTA_NATIVE_CAPTURE_H

#ifdef __cplusplus
extern "C" {
#endif

char* corva_capture_call(void* native_window, const char* request);
void corva_capture_free(char* reply);

#ifdef __cplusplus
}
#endif

#endif
