/* The window-capture layer: a game's audience window captured and shown in the program's own
 * windows. One JSON entry point: the calling window's surface host (or null) and a JSON request
 * text in, a newly allocated JSON reply text out, {"result": ...} or {"error": "sentence"},
 * released with corva_capture_free; null when the request is null, not JSON or not an object.
 * Requests run on the main queue: at once on the main thread, otherwise the caller waits until
 * the main thread has run them, so the main thread must never wait on a caller of this. Never
 * throws and never ends the process. */
#ifndef CORVANTA_NATIVE_CAPTURE_H
#define CORVANTA_NATIVE_CAPTURE_H

#ifdef __cplusplus
extern "C" {
#endif

char* corva_capture_call(void* surface_host, const char* request);
void corva_capture_free(char* reply);

#ifdef __cplusplus
}
#endif

#endif
