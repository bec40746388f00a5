/* A small host that keeps a secret at rest with libobfuscate.so:
 *   secret_host encrypt <keystore dir> <file> <text>
 *   secret_host decrypt <keystore dir> <file>
 * The keystore pair data.ks / data_back.ks lives in the directory; the file
 * holds the cipher text. */
#include <stdio.h>
#include <string.h>

#include "kestrel/keymgmt.h"

int main(int argc, char **argv)
{
    if (argc == 5 && strcmp(argv[1], "encrypt") == 0) {
        const int32_t r = EncryptData(argv[2], (const uint8_t *)argv[4], (uint32_t)strlen(argv[4]), argv[3]);
        printf("EncryptData: %d\n", r);
        return r == 0 ? 0 : 1;
    }
    if (argc == 4 && strcmp(argv[1], "decrypt") == 0) {
        uint8_t plain[4097];
        uint32_t len = sizeof plain - 1;
        const int32_t r = DecryptData(argv[2], argv[3], plain, &len);
        printf("DecryptData: %d\n", r);
        if (r != 0) {
            return 1;
        }
        plain[len] = '\0';
        printf("secret: %s\n", (const char *)plain);
        return 0;
    }
    fprintf(stderr, "usage: %s encrypt <dir> <file> <text> | decrypt <dir> <file>\n", argv[0]);
    return 2;
}
