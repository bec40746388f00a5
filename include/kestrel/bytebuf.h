/* ByteBuf: the byte-buffer record shared by every family of the interface.
 * data is null when the buffer is empty; len counts bytes. Who owns data is
 * stated by each function that takes or fills a ByteBuf. */
#ifndef KESTREL_BYTEBUF_H
#define KESTREL_BYTEBUF_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ByteBuf {
    uint8_t *data;
    uint32_t len;
} ByteBuf;

#ifdef __cplusplus
}
#endif

#endif /* KESTREL_BYTEBUF_H */
