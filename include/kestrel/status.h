/* Status codes that several families share. A family's own codes are in its
 * header; no number is defined twice. Results are 32-bit signed, 0 for
 * success; predicates return 1 (true) or 0 (false). */
#ifndef KESTREL_STATUS_H
#define KESTREL_STATUS_H

#define KESTREL_OK 0
#define KESTREL_REFUSED (-1)      /* refused argument or failed tensor, list or device operation */
#define KESTREL_ERR_OPEN 11       /* a file could not be opened or created */
#define KESTREL_ERR_WRITE 13      /* a write or a copy failed */
#define KESTREL_ERR_ALLOC 71      /* allocation failed */
#define KESTREL_ERR_MEMCPY 72     /* a bounded memory copy failed */
#define KESTREL_ERR_STRCPY 73     /* a bounded string copy failed */
#define KESTREL_ERR_FORMAT 74     /* a bounded format failed */
#define KESTREL_ERR_SCAN 75       /* a bounded scan failed */
#define KESTREL_ERR_RANDOM 93     /* random bytes could not be produced */
#define KESTREL_ERR_INVALID 111   /* an argument is missing or violates the policy */
#define KESTREL_ERR_PEER_SEND 308 /* sending on a peer connection failed */
#define KESTREL_ERR_PEER_RECV 309 /* receiving on a peer connection failed */

#endif /* KESTREL_STATUS_H */
