/* Preloaded by the tests: a laptop that sleeps, as the kernel shows it to a
 * PCM. While the file named by TAKTOMAT_ALSA_SLEEP exists the system is
 * asleep: a thread in poll() on the PCM stays there, and so does any other
 * PCM call made meanwhile (nothing runs while a machine sleeps). From the
 * moment it sleeps the PCM is SUSPENDED, and stays so after the wake until
 * snd_pcm_prepare(), or snd_pcm_resume() once the device is ready again
 * (-EAGAIN for TAKTOMAT_ALSA_RESUME_MS after the wake). While suspended, poll
 * reports POLLOUT|POLLERR and writes and avail report -ESTRPIPE. With
 * TAKTOMAT_ALSA_SUSPEND_AT=avail nothing is frozen and the first sign is
 * avail's -ESTRPIPE instead, on which PortAudio ends the stream itself.
 * With TAKTOMAT_ALSA_PREPARE=refuse, snd_pcm_prepare is refused (-ENODEV)
 * from the sleep until the device is ready again, as for a USB or HDMI output
 * that comes back some time after the wake.
 *
 * libasound is loaded under the module with local scope: the real functions
 * are found in the copy already loaded, not with RTLD_NEXT. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))
#define STATE_SUSPENDED 7 /* SND_PCM_STATE_SUSPENDED */
#define MAX_FDS 16

typedef void pcm_t;

static int gSuspended;    /* __atomic */
static long gWokeAtMs;    /* __atomic; 0: never slept */
static int gFds[MAX_FDS]; /* the PCM's poll descriptors */
static int gFdCount;      /* __atomic */

static long nowMs(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

static int asleep(void) {
    const char *path = getenv("TAKTOMAT_ALSA_SLEEP");
    int now = path && access(path, F_OK) == 0;
    if (now) {
        __atomic_store_n(&gSuspended, 1, __ATOMIC_SEQ_CST);
        __atomic_store_n(&gWokeAtMs, -1L, __ATOMIC_SEQ_CST);
    } else if (__atomic_load_n(&gWokeAtMs, __ATOMIC_SEQ_CST) == -1L) {
        __atomic_store_n(&gWokeAtMs, nowMs(), __ATOMIC_SEQ_CST);
    }
    return now;
}

/* Nothing runs while the machine sleeps. usleep is a cancellation point, as
 * poll is: a thread frozen here can still be cancelled. */
static int atAvail(void);

static void frozenWhileAsleep(void) {
    while (!atAvail() && asleep()) {
        usleep(5000);
    }
}

static int suspended(void) {
    asleep();
    return __atomic_load_n(&gSuspended, __ATOMIC_SEQ_CST);
}

static int atAvail(void) {
    const char *at = getenv("TAKTOMAT_ALSA_SUSPEND_AT");
    return at && strcmp(at, "avail") == 0;
}

static void *real(const char *name) {
    void *lib = dlopen("libasound.so.2", RTLD_LAZY | RTLD_NOLOAD);
    if (!lib) {
        lib = dlopen("libasound.so.2", RTLD_LAZY);
    }
    return lib ? dlsym(lib, name) : NULL;
}

#define REAL(ret, name, params)                                                                   \
    static ret(*fn) params = NULL;                                                                \
    if (!fn) {                                                                                    \
        fn = (ret(*) params) real(#name);                                                         \
    }

EXPORT int snd_pcm_poll_descriptors(pcm_t *p, struct pollfd *pfds, unsigned int space) {
    REAL(int, snd_pcm_poll_descriptors, (pcm_t *, struct pollfd *, unsigned int) );
    int n = fn(p, pfds, space);
    for (int i = 0; i < n && i < MAX_FDS; ++i) {
        gFds[i] = pfds[i].fd;
    }
    __atomic_store_n(&gFdCount, n < MAX_FDS ? n : MAX_FDS, __ATOMIC_SEQ_CST);
    return n;
}

EXPORT int poll(struct pollfd *fds, nfds_t n, int timeout) {
    static int (*fn)(struct pollfd *, nfds_t, int) = NULL;
    if (!fn) {
        fn = (int (*)(struct pollfd *, nfds_t, int)) dlsym(RTLD_NEXT, "poll");
    }
    int count = __atomic_load_n(&gFdCount, __ATOMIC_SEQ_CST);
    for (nfds_t i = 0; i < n; ++i) {
        for (int k = 0; k < count; ++k) {
            if (fds[i].fd == gFds[k]) {
                frozenWhileAsleep();
                return fn(fds, n, timeout);
            }
        }
    }
    return fn(fds, n, timeout);
}

EXPORT int snd_pcm_poll_descriptors_revents(pcm_t *p,
                                            struct pollfd *fds,
                                            unsigned int n,
                                            unsigned short *revents) {
    REAL(int,
         snd_pcm_poll_descriptors_revents,
         (pcm_t *, struct pollfd *, unsigned, unsigned short *) );
    frozenWhileAsleep();
    if (suspended() && !atAvail()) {
        *revents = POLLOUT | POLLERR;
        return 0;
    }
    return fn(p, fds, n, revents);
}

#define FAILS_SUSPENDED(ret, name, params, args)                                                  \
    EXPORT ret name params {                                                                      \
        REAL(ret, name, params);                                                                  \
        frozenWhileAsleep();                                                                      \
        if (suspended()) {                                                                        \
            return -ESTRPIPE;                                                                     \
        }                                                                                         \
        return fn args;                                                                           \
    }

FAILS_SUSPENDED(long, snd_pcm_avail_update, (pcm_t * p), (p))
FAILS_SUSPENDED(long, snd_pcm_avail, (pcm_t * p), (p))
FAILS_SUSPENDED(int,
                snd_pcm_mmap_begin,
                (pcm_t * p, void *a, unsigned long *o, unsigned long *f),
                (p, a, o, f))
FAILS_SUSPENDED(long,
                snd_pcm_mmap_commit,
                (pcm_t * p, unsigned long o, unsigned long f),
                (p, o, f))
FAILS_SUSPENDED(long, snd_pcm_writei, (pcm_t * p, const void *b, unsigned long f), (p, b, f))

EXPORT int snd_pcm_state(pcm_t *p) {
    REAL(int, snd_pcm_state, (pcm_t *) );
    return suspended() ? STATE_SUSPENDED : fn(p);
}

EXPORT int snd_pcm_status_get_state(const void *status) {
    REAL(int, snd_pcm_status_get_state, (const void *) );
    return suspended() ? STATE_SUSPENDED : fn(status);
}

static long readyAtMs(void) {
    const char *ms = getenv("TAKTOMAT_ALSA_RESUME_MS");
    return __atomic_load_n(&gWokeAtMs, __ATOMIC_SEQ_CST) + (ms ? atol(ms) : 500);
}

static int prepareRefused(void) {
    const char *how = getenv("TAKTOMAT_ALSA_PREPARE");
    if (!how || strcmp(how, "refuse") != 0) {
        return 0;
    }
    long woke = (asleep(), __atomic_load_n(&gWokeAtMs, __ATOMIC_SEQ_CST));
    return woke == -1L || (woke > 0 && nowMs() < readyAtMs());
}

EXPORT int snd_pcm_prepare(pcm_t *p) {
    REAL(int, snd_pcm_prepare, (pcm_t *) );
    if (prepareRefused()) {
        return -ENODEV;
    }
    frozenWhileAsleep();
    __atomic_store_n(&gSuspended, 0, __ATOMIC_SEQ_CST);
    return fn(p);
}

EXPORT int snd_pcm_resume(pcm_t *p) {
    (void) p;
    frozenWhileAsleep();
    if (!suspended()) {
        return -EINVAL; /* as for a PCM that is not suspended */
    }
    if (nowMs() < readyAtMs()) {
        return -EAGAIN;
    }
    __atomic_store_n(&gSuspended, 0, __ATOMIC_SEQ_CST);
    return 0;
}

/* For a test's script (found with dlsym in the preloaded copy): true once the
 * device takes a prepare again. Looking stamps the wake, as the first PCM call
 * after it does, so a script that looks right after waking the machine starts
 * the device's clock then, not at its next open. */
EXPORT int taktomat_alsa_ready(void) { return !prepareRefused(); }
