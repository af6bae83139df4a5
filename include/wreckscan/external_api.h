/*
 * Crash report metadata for native code of the host app: custom keys, log lines and a
 * user id, attached to the crash reports of libwreckscan.so. Works once the SDK's Java
 * layer has loaded libwreckscan.so; before that, initialisation gives NULL and every
 * other call does nothing. Calls may come from any thread, attached to the VM or not.
 */
#ifndef WRECKSCAN_EXTERNAL_API_H
#define WRECKSCAN_EXTERNAL_API_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct external_api_handle external_api_handle;

/* A handle bound to the SDK's ApmWreckScan instance, or NULL when it cannot be made. */
external_api_handle* external_api_initialize(void);

/* Frees the handle (NULL is allowed). No other call may be using it. */
void external_api_dispose(external_api_handle* handle);

/* Texts are NUL-terminated modified UTF-8, not kept after the call; NULL does nothing. */
void external_api_set(external_api_handle* handle, const char* key, const char* value);
void external_api_log(external_api_handle* handle, const char* message);
void external_api_set_user_id(external_api_handle* handle, const char* user_id);

#ifdef __cplusplus
}
#endif

#endif
