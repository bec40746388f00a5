/* seed_host: the life cycle of an obfuscation seed through the agent, as a
 * model owner runs it. It makes a seed, registers it on every die
 * (ObfRegSeed), obfuscates a tensor of each element size with it, fetches
 * it back through the agent's authenticated, encrypted exchange
 * (ObfQuerySeed), restores the tensors with the fetched bytes and compares
 * them byte for byte, deletes the seed (ObfDelSeed) and shows that a
 * query then fails.
 *
 * usage: seed_host PKI_DIR PORT SECRET_FILE KEY_FILE
 *   PKI_DIR      the agent's development PKI (kestrel-agent-sim --dev DIR)
 *   PORT         the agent's port on 127.0.0.1
 *   SECRET_FILE  the PSK's secret file (kestrel-secret-file)
 *   KEY_FILE     the key material that decrypts it
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kestrel/obfuscation.h"
#include "kestrel/seedclient.h"
#include "kestrel/util.h"

#define ROWS 32
#define COLS 48

static int ReadAll(const char *path, uint8_t *buf, size_t cap, size_t *len)
{
    FILE *f = fopen(path, "rb");
    if (f == NULL) {
        return -1;
    }
    *len = fread(buf, 1, cap, f);
    int bad = ferror(f) || (*len == cap && fgetc(f) != EOF);
    fclose(f);
    return bad ? -1 : 0;
}

static void Path(char *out, size_t cap, const char *dir, const char *name)
{
    snprintf(out, cap, "%s/%s", dir, name);
}

/* Restore obfuscates each tensor with seed and restores it with fetched;
 * returns the number of tensors that came back byte for byte. */
static int Restore(const uint8_t *seed, uint32_t seedLen, const ByteBuf *fetched)
{
    static const struct {
        uint32_t dataType;
        uint32_t elem;
    } kinds[] = {{3, 1}, {1, 2}, {0, 4}};
    ObfConfig config;
    memset(&config, 0, sizeof config);
    config.rowNum = ROWS;
    config.blockNum = 1;
    config.isObfuscate = 1;
    WeightObfuscator *obf = CreateWeightObfuscator(seed, seedLen, &config);
    config.isObfuscate = 0;
    WeightObfuscator *deobf = CreateWeightObfuscator(fetched->data, fetched->len, &config);
    int same = 0;
    for (size_t k = 0; obf != NULL && deobf != NULL && k < sizeof kinds / sizeof kinds[0]; ++k) {
        const uint32_t bytes = ROWS * COLS * kinds[k].elem;
        uint8_t *original = malloc(bytes);
        uint8_t *changed = malloc(bytes);
        uint8_t *restored = malloc(bytes);
        if (original != NULL && changed != NULL && restored != NULL) {
            for (uint32_t i = 0; i < bytes; ++i) {
                original[i] = (uint8_t)(i * 13 + i / 7);
            }
            ObfOperation op;
            memset(&op, 0, sizeof op);
            op.obfType = ROW_SHUFFLE;
            op.axis = 0;
            op.dimNum = 2;
            op.dims[0] = ROWS;
            op.dims[1] = COLS;
            op.dataType = kinds[k].dataType;
            const int moved = ApplyWeightObfuscation(obf, original, bytes, &op, changed) == 0 &&
                              memcmp(original, changed, bytes) != 0;
            const int back = moved && ApplyWeightObfuscation(deobf, changed, bytes, &op, restored) == 0 &&
                             memcmp(original, restored, bytes) == 0;
            printf("  %u-byte elements, %u bytes: obfuscated %s, restored %s\n", kinds[k].elem, bytes,
                   moved ? "yes" : "NO", back ? "byte for byte" : "NO");
            same += back;
        }
        free(original);
        free(changed);
        free(restored);
    }
    DestroyWeightObfuscator(obf);
    DestroyWeightObfuscator(deobf);
    return same;
}

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: seed_host PKI_DIR PORT SECRET_FILE KEY_FILE\n");
        return 2;
    }
    const char *dir = argv[1];
    char cert[4097], key[4097], ca[4097], crl[4097], devCa[4097], pwdFile[4097];
    Path(cert, sizeof cert, dir, "client.pem");
    Path(key, sizeof key, dir, "client.key.enc");
    Path(ca, sizeof ca, dir, "agent_ca.pem");
    Path(crl, sizeof crl, dir, "crls.pem");
    Path(devCa, sizeof devCa, dir, "device_ca.pem");
    Path(pwdFile, sizeof pwdFile, dir, "client.key.password");
    uint8_t pwd[256];
    size_t pwdLen = 0;
    uint8_t wk[1024];
    size_t wkLen = 0;
    if (ReadAll(pwdFile, pwd, sizeof pwd, &pwdLen) != 0 || ReadAll(argv[4], wk, sizeof wk, &wkLen) != 0) {
        fprintf(stderr, "cannot read the key password or the key material\n");
        return 1;
    }
    while (pwdLen > 0 && (pwd[pwdLen - 1] == '\n' || pwd[pwdLen - 1] == '\r')) {
        --pwdLen;
    }

    AgentConnConf conf;
    memset(&conf, 0, sizeof conf);
    conf.certFile = cert;
    conf.priKeyFile = key;
    conf.caFile = ca;
    conf.crlFile = crl;
    conf.devCaFile = devCa;
    conf.devTlsVersion = "TLSv1.3";
    conf.priKeyPwd = pwd;
    conf.priKeyPwdLen = (uint32_t)pwdLen;
    conf.serverIp = "127.0.0.1";
    conf.serverPort = (uint16_t)atoi(argv[2]);
    SecretInfo secret = {argv[3], wk, (uint32_t)wkLen};

    uint8_t seed[64];
    if (GenerateRandomBytes((int32_t)sizeof seed, seed) != 0) {
        fprintf(stderr, "cannot make a seed\n");
        return 1;
    }
    char name[] = "demo-model-seed";
    RegSeedInfo reg;
    memset(&reg, 0, sizeof reg);
    reg.domainId = 42;
    reg.mkName = name;
    reg.seed = seed;
    reg.seedLen = sizeof seed;
    reg.mkType = 1;

    int failed = 0;
    int r = ObfRegSeed(&conf, &reg, &secret);
    printf("ObfRegSeed on every die: %d\n", r);
    failed |= r != 0;

    ByteBuf fetched = {NULL, 0};
    r = failed ? -1 : ObfQuerySeed(&conf, &secret, &fetched, NULL);
    printf("ObfQuerySeed: %d, %u bytes, %s the registered seed\n", r, fetched.len,
           r == 0 && fetched.len == sizeof seed && memcmp(fetched.data, seed, sizeof seed) == 0 ? "equal to" : "NOT");
    failed |= r != 0;
    if (r == 0) {
        printf("restoring with the fetched seed:\n");
        failed |= Restore(seed, sizeof seed, &fetched) != 3;
    }
    SecureFreeBytes(&fetched);

    DelSeedInfo del;
    memset(&del, 0, sizeof del);
    del.domainId = reg.domainId;
    del.mkName = name;
    del.seedType = 1;
    r = ObfDelSeed(&conf, &del);
    printf("ObfDelSeed: %d\n", r);
    failed |= r != 0;

    r = ObfQuerySeed(&conf, &secret, &fetched, NULL);
    printf("ObfQuerySeed after the deletion: %d (%s)\n", r, r != 0 ? "refused, as it should be" : "STILL THERE");
    failed |= r == 0;
    SecureFreeBytes(&fetched);
    memset(wk, 0, sizeof wk);
    memset(pwd, 0, sizeof pwd);
    printf(failed ? "seed life cycle: FAILED\n" : "seed life cycle: restored tensors checked\n");
    return failed;
}
