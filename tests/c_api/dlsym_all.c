/* Loads the shared library with dlopen and finds every name of the export
 * list (C names only) with dlsym.
 * usage: dlsym_all <libobfuscate.so> <exports.txt> */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s <library> <exports.txt>\n", argv[0]);
        return 2;
    }
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    FILE *list = fopen(argv[2], "r");
    if (list == NULL) {
        perror(argv[2]);
        return 1;
    }
    char line[512];
    int missing = 0;
    int found = 0;
    while (fgets(line, sizeof line, list) != NULL) {
        line[strcspn(line, "\r\n")] = '\0';
        if (line[0] == '\0' || strncmp(line, "c++ ", 4) == 0) {
            continue;
        }
        if (dlsym(lib, line) == NULL) {
            printf("declared but not found by dlsym: %s\n", line);
            ++missing;
        } else {
            ++found;
        }
    }
    fclose(list);
    dlclose(lib);
    if (found == 0) {
        printf("the export list names no C symbol\n");
        return 1;
    }
    return missing == 0 ? 0 : 1;
}
