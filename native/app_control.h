/* The app-control layer: native game applications (describe, launch, list windows, focus, quit,
 * permissions). One JSON entry point: an operation name and a JSON request text in, a newly
 * allocated JSON reply text out, {"value": ...} or {"error": "sentence"}, released with
 * kv_mac_app_free; null when no reply could be made. kv_mac_valid_window_instance re-checks that
 * a window identity still names that live window of that live process. Stateless: any thread may
 * call, and calls may overlap. */
#ifndef CORVANTA_NATIVE_APP_CONTROL_H
#define CORVANTA_NATIVE_APP_CONTROL_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

char* kv_mac_app_command(const char* operation, const char* request);
void kv_mac_app_free(char* reply);
bool kv_mac_valid_window_instance(const char* identity, int32_t pid, uint32_t window_number);

#ifdef __cplusplus
}
#endif

#endif
