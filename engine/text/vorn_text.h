/* C interface of the text library. Digest and signature functions take no handle, keep no
 * state and may run on any number of threads; each returns 1 on success (or a valid
 * signature) and 0 on any failure, leaving the output buffer meaningless. */
#ifndef VORN_TEXT_H
#define VORN_TEXT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
// NOLINTBEGIN(readability-identifier-naming): the C interface keeps its C names
#endif

/* An open model's text state: tokenizer, chat template, family, stop tokens. Every call but
 * vorn_text_close only reads it, so one handle serves any number of threads at once. */
typedef struct vorn_text_handle vorn_text_handle;

/* Each JSON operation answers a library-owned string holding {"result": ...} or
 * {"error": "..."}; pass it to vorn_text_free_string. Strings passed in are NUL-terminated
 * UTF-8; texts and tokens are JSON strings, ids a JSON array of unsigned 32-bit integers. */

/* Opens a model folder or a lone tokenizer.json. On failure returns null and, when error is
 * given, stores there a library-owned message (free it with vorn_text_free_string). */
vorn_text_handle* vorn_text_open(const char* path, char** error);
char* vorn_text_prepare(const vorn_text_handle* handle, const char* request);
char* vorn_text_metadata(const vorn_text_handle* handle);
char* vorn_text_special_tokens(const vorn_text_handle* handle);
char* vorn_text_vocabulary(const vorn_text_handle* handle);
char* vorn_text_token_id(const vorn_text_handle* handle, const char* token);
char* vorn_text_tokens(const vorn_text_handle* handle, const char* ids);
char* vorn_text_encode_special(const vorn_text_handle* handle, const char* text,
                               uint8_t add_special_tokens);
char* vorn_text_decode_special(const vorn_text_handle* handle, const char* ids,
                               uint8_t skip_special_tokens);
/* Null is ignored. */
void vorn_text_free_string(char* text);
void vorn_text_close(vorn_text_handle* handle);

/* SHA-256 of length bytes at data into out[32]. data may be null only when length is 0. */
int vorn_sha256(const uint8_t* data, size_t length, uint8_t* out);

/* SHA-256 of the contents of the file at path (NUL-terminated UTF-8) into out[32]. */
int vorn_file_sha256(const char* path, uint8_t* out);

/* Unkeyed BLAKE2b with a digest length of out_length (0 to 64) into out[out_length]. */
int vorn_cache_digest(const uint8_t* data, size_t length, uint8_t* out, size_t out_length);

/* Strict Ed25519 check of signature[64] by public_key[32] over the signature domain
 * prefix followed by the message. message may be null only when length is 0. */
int vorn_verify_signature(const uint8_t* message, size_t length, const uint8_t* signature,
                          const uint8_t* public_key);

// NOLINTEND(readability-identifier-naming)
#ifdef __cplusplus
}
#endif

#endif /* VORN_TEXT_H */
