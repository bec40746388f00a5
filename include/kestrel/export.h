/* KESTREL_EXPORT marks the declarations that libobfuscate.so exports.
 * Everything else is compiled with hidden visibility. */
#ifndef KESTREL_EXPORT_H
#define KESTREL_EXPORT_H

#if defined(KESTREL_BUILDING)
#define KESTREL_EXPORT __attribute__((visibility("default")))
#else
#define KESTREL_EXPORT
#endif

#ifdef __cplusplus
#define KESTREL_EXTERN_C_BEGIN extern "C" {
#define KESTREL_EXTERN_C_END }
#else
#define KESTREL_EXTERN_C_BEGIN
#define KESTREL_EXTERN_C_END
#endif

#endif /* KESTREL_EXPORT_H */
