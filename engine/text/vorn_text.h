/* C interface of the text library. Digest and signature functions take no handle, keep no
 * state and may run on any number of threads; each returns 1 on success (or a valid
 * signature) and 0 on any failure, leaving the output buffer meaningless. */
#ifndef VORN_TEXT_H
#define VORN_TEXT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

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

#ifdef __cplusplus
}
#endif

#endif /* VORN_TEXT_H */
