/* An exp to interpose with LD_PRELOAD: the C library's exp, but at the
 * arguments listed in the file that QUORVALE_EXP_SHIM names, where it
 * returns the value listed.  Each line of the file: the bits of an argument
 * and of its value, as 16 hexadecimal digits each. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define MAX_ENTRIES 256

static double (*library_exp)(double);
static int entries = -1;
static uint64_t argument[MAX_ENTRIES], value[MAX_ENTRIES];

static void load(void)
{
    library_exp = (double (*)(double)) dlsym(RTLD_NEXT, "exp");
    entries = 0;
    const char *path = getenv("QUORVALE_EXP_SHIM");
    FILE *f = path ? fopen(path, "r") : NULL;
    if (!f) return;
    while (entries < MAX_ENTRIES &&
           fscanf(f, "%" SCNx64 " %" SCNx64, &argument[entries], &value[entries]) == 2)
        entries++;
    fclose(f);
}

double exp(double x)
{
    if (entries < 0) load();
    uint64_t b;
    memcpy(&b, &x, sizeof b);
    for (int i = 0; i < entries; i++)
        if (argument[i] == b) {
            double v;
            memcpy(&v, &value[i], sizeof v);
            return v;
        }
    return library_exp(x);
}
