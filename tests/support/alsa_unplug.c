/* Preloaded by the tests: while the file named by TAKTOMAT_ALSA_GONE exists,
 * every ALSA PCM call PortAudio makes to write, wait or open reports -ENODEV,
 * as an unplugged device does. Removing the file plugs it back in.
 *
 * libasound is loaded under the module with local scope: the real functions
 * are found in the copy already loaded, not with RTLD_NEXT. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

static int gone(void) {
    const char *path = getenv("TAKTOMAT_ALSA_GONE");
    return path && access(path, F_OK) == 0;
}

static void *real(const char *name) {
    void *lib = dlopen("libasound.so.2", RTLD_LAZY | RTLD_NOLOAD);
    if (!lib) {
        lib = dlopen("libasound.so.2", RTLD_LAZY);
    }
    return lib ? dlsym(lib, name) : NULL;
}

#define PASS(ret, name, params, args)                                                             \
    EXPORT ret name params {                                                                      \
        static ret(*fn) params;                                                                   \
        if (gone()) {                                                                             \
            return -ENODEV;                                                                       \
        }                                                                                         \
        if (!fn) {                                                                                \
            fn = (ret(*) params) real(#name);                                                     \
        }                                                                                         \
        return fn args;                                                                           \
    }

typedef void pcm_t;
PASS(long, snd_pcm_avail_update, (pcm_t * p), (p))
PASS(long, snd_pcm_avail, (pcm_t * p), (p))
PASS(int,
     snd_pcm_mmap_begin,
     (pcm_t * p, void *a, unsigned long *o, unsigned long *f),
     (p, a, o, f))
PASS(long, snd_pcm_mmap_commit, (pcm_t * p, unsigned long o, unsigned long f), (p, o, f))
PASS(long, snd_pcm_writei, (pcm_t * p, const void *b, unsigned long f), (p, b, f))
PASS(int,
     snd_pcm_poll_descriptors_revents,
     (pcm_t * p, void *fds, unsigned n, unsigned short *r),
     (p, fds, n, r))
PASS(int,
     snd_pcm_open,
     (pcm_t * *p, const char *name, int stream, int mode),
     (p, name, stream, mode))
