/* A stand-in for libportaudio.so.2, loaded through the module's $ORIGIN
 * search path. It records how the module drives PortAudio, lets a test run
 * the stream callback on a native thread and read every sample back, and can
 * be told to fail. Environment:
 *   FAKEPA_INIT_ERROR, FAKEPA_OPEN_ERROR, FAKEPA_START_ERROR: PaError to return
 *   FAKEPA_INIT_USEC: how long Pa_Initialize takes, as a slow device scan's would
 *   FAKEPA_AUTOPUMP=1: a started stream renders on its own thread, unpaced
 *   FAKEPA_PUMP_USEC: pause between blocks of that thread
 *   FAKEPA_PERIOD_USEC: instead, block n of that thread is due n periods after
 *     its start, as a device's clock would have it (a late block is followed
 *     at once by the next)
 *   FAKEPA_STOP_USEC: how long Pa_StopStream takes, as a slow device's would
 *   FAKEPA_TERMINATE_USEC: how long Pa_Terminate takes (a stopped server's host)
 *   FAKEPA_OPEN_USEC: how long Pa_OpenStream takes
 *   FAKEPA_SLOW_ONCE=1: each of the three above slows only its first call
 *   FAKEPA_LOSE_AFTER_BLOCKS: that thread ends after so many blocks and the
 *     stream goes inactive by itself, as when its device goes away
 *   FAKEPA_RECORD=path: append every rendered block there as float32
 *   FAKEPA_STALL=path: while that file exists, a started stream's thread
 *     renders nothing (a stalled device); a stream started anew renders again
 *   FAKEPA_DEAF=path: while that file exists, no stream renders, however
 *     often started (an output that takes no samples)
 *   FAKEPA_TIME_BLOCKS=1: time every callback and every stop (fakepa_timings),
 *     and keep when each recorded block began (fakepa_block_starts)
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <portaudio.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))
#define MAX_STREAMS 256
#define FRAMES 128

typedef struct {
    int open;
    int active;
    int stopRequested; /* __atomic */
    PaStreamCallback *callback;
    void *userData;
    pthread_t pumpThread;
    int pumping;
    int restartedSinceStall; /* a start while stalled renders again */
} FakeStream;

static pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;
static FakeStream gStreams[MAX_STREAMS];
static int gLatest = -1;
static int gInitCount = 0;
static long gInits = 0, gTerminates = 0, gOpens = 0, gCloses = 0, gBadHandles = 0, gStarts = 0;
static FILE *gRecord = NULL;

static int envError(const char *name) {
    const char *value = getenv(name);
    return value && *value ? atoi(value) : 0;
}

static FakeStream *lookup(PaStream *handle) {
    FakeStream *s = (FakeStream *) handle;
    if (s < gStreams || s >= gStreams + MAX_STREAMS || !s->open) {
        gBadHandles++;
        return NULL;
    }
    return s;
}

/* Timings, read and reset by fakepa_timings: callbacks timed, the longest,
 * the longest the scheduler did not take the thread off its CPU during (a
 * shared machine's preemption is no wait of the callback's own), how many
 * were preempted, the longest stop. */
static long gTimed, gLongestNs, gLongestOwnNs, gPreempted, gLongestStopNs;
static int gTimeBlocks = -1;
/* When each recorded block's callback began (CLOCK_MONOTONIC ns), in the
 * order of the recording: the render time of the clicks found in it. */
#define MAX_STARTS (1L << 16)
static long gBlockStarts[MAX_STARTS];
static long gRecorded; /* __atomic */

static long nowNs(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000L + t.tv_nsec;
}

static void keepMax(long *slot, long value) {
    long seen = __atomic_load_n(slot, __ATOMIC_RELAXED);
    while (value > seen
           && !__atomic_compare_exchange_n(
               slot, &seen, value, 0, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

static int timing(void) {
    if (__atomic_load_n(&gTimeBlocks, __ATOMIC_RELAXED) < 0) {
        const char *on = getenv("FAKEPA_TIME_BLOCKS");
        __atomic_store_n(&gTimeBlocks, on && *on == '1', __ATOMIC_RELAXED);
    }
    return __atomic_load_n(&gTimeBlocks, __ATOMIC_RELAXED);
}

static void timedCallback(FakeStream *s, float *out) {
    struct rusage before, after;
    getrusage(RUSAGE_THREAD, &before);
    const long start = nowNs();
    const long block = __atomic_load_n(&gRecorded, __ATOMIC_RELAXED);
    if (gRecord && block < MAX_STARTS) {
        gBlockStarts[block] = start;
    }
    s->callback(NULL, out, FRAMES, NULL, 0, s->userData);
    const long took = nowNs() - start;
    getrusage(RUSAGE_THREAD, &after);
    __atomic_fetch_add(&gTimed, 1, __ATOMIC_RELAXED);
    keepMax(&gLongestNs, took);
    if (after.ru_nivcsw != before.ru_nivcsw) {
        __atomic_fetch_add(&gPreempted, 1, __ATOMIC_RELAXED);
    } else {
        keepMax(&gLongestOwnNs, took);
    }
}

static void render(FakeStream *s, float *out) {
    memset(out, 0, sizeof(float) * FRAMES);
    if (timing()) {
        timedCallback(s, out);
    } else {
        s->callback(NULL, out, FRAMES, NULL, 0, s->userData);
    }
    if (gRecord) {
        fwrite(out, sizeof(float), FRAMES, gRecord);
        __atomic_fetch_add(&gRecorded, 1, __ATOMIC_RELEASE);
    }
}

static void *pumpMain(void *arg) {
    FakeStream *s = (FakeStream *) arg;
    const char *usec = getenv("FAKEPA_PUMP_USEC");
    long pause = usec ? atol(usec) : 0;
    const char *lose = getenv("FAKEPA_LOSE_AFTER_BLOCKS");
    long left = lose ? atol(lose) : -1;
    const char *period = getenv("FAKEPA_PERIOD_USEC");
    const long periodNs = period ? atol(period) * 1000L : 0;
    struct timespec due;
    clock_gettime(CLOCK_MONOTONIC, &due);
    float block[FRAMES];
    while (!__atomic_load_n(&s->stopRequested, __ATOMIC_ACQUIRE)) {
        if (left >= 0 && left-- == 0) {
            pthread_mutex_lock(&gLock);
            s->active = 0; /* the device is gone; the thread stays joinable */
            pthread_mutex_unlock(&gLock);
            break;
        }
        const char *stall = getenv("FAKEPA_STALL");
        const char *deaf = getenv("FAKEPA_DEAF");
        if ((stall && access(stall, F_OK) == 0 && !s->restartedSinceStall)
            || (deaf && access(deaf, F_OK) == 0)) {
            usleep(1000); /* stuck, until stopped or started anew */
            continue;
        }
        render(s, block);
        if (periodNs > 0) {
            due.tv_nsec += periodNs;
            while (due.tv_nsec >= 1000000000L) {
                due.tv_nsec -= 1000000000L;
                due.tv_sec++;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, NULL);
        } else if (pause > 0) {
            usleep((useconds_t) pause);
        }
    }
    return NULL;
}

EXPORT int Pa_GetVersion(void) { return 1246720; }

EXPORT const char *Pa_GetErrorText(PaError code) {
    switch (code) {
        case paNoError:
            return "Success";
        case paNotInitialized:
            return "PortAudio not initialized";
        case paUnanticipatedHostError:
            return "Unanticipated host error";
        case paInvalidDevice:
            return "Invalid device";
        case paInsufficientMemory:
            return "Insufficient memory";
        case paBadStreamPtr:
            return "Invalid stream pointer";
        case paStreamIsStopped:
            return "Stream is stopped";
        case paStreamIsNotStopped:
            return "Stream is not stopped";
        case paDeviceUnavailable:
            return "Device unavailable";
        case paInternalError:
            return "Internal PortAudio error";
        default:
            return "Invalid error code";
    }
}

/* Calls made while a Pa_Initialize is under way (PortAudio's set-up is not
 * thread-safe): a caller that did not take turns. */
static int gInitialising = 0;
static long gBesideInit = 0;
static void beside(void) {
    if (__atomic_load_n(&gInitialising, __ATOMIC_SEQ_CST) > 0) {
        __atomic_add_fetch(&gBesideInit, 1, __ATOMIC_SEQ_CST);
    }
}

/* Calls made while another thread is inside a call (Pa_GetErrorText, a
 * table of constants, aside): PortAudio's calls are made one at a time.
 * A call the double makes inside its own (Pa_OpenStream's open) is not one. */
static int gInsideCalls = 0;
static long gOverlaps = 0;
static __thread int tCallDepth = 0;
static int enterCall(void) {
    beside();
    if (tCallDepth++ > 0) {
        return 0;
    }
    if (__atomic_fetch_add(&gInsideCalls, 1, __ATOMIC_SEQ_CST) > 0) {
        __atomic_add_fetch(&gOverlaps, 1, __ATOMIC_SEQ_CST);
    }
    return 1;
}
static void leaveCall(int *outermost) {
    tCallDepth--;
    if (*outermost) {
        __atomic_sub_fetch(&gInsideCalls, 1, __ATOMIC_SEQ_CST);
    }
}
#define CALL() __attribute__((cleanup(leaveCall))) int outermost_ = enterCall()

static PaError initialise(void);
EXPORT PaError Pa_Initialize(void) {
    CALL();
    __atomic_add_fetch(&gInitialising, 1, __ATOMIC_SEQ_CST);
    PaError result = initialise();
    __atomic_sub_fetch(&gInitialising, 1, __ATOMIC_SEQ_CST);
    return result;
}

/* The delay named, or none where FAKEPA_SLOW_ONCE keeps it to a first call. */
static const char *slowness(const char *name, long *calls) {
    const char *once = getenv("FAKEPA_SLOW_ONCE");
    if (once && atol(once) && __atomic_add_fetch(calls, 1, __ATOMIC_SEQ_CST) > 1) {
        return NULL;
    }
    return getenv(name);
}

static PaError initialise(void) {
    fprintf(stderr, "fakepa: start-up chatter\n");
    static long initCalls = 0;
    const char *slow = slowness("FAKEPA_INIT_USEC", &initCalls);
    if (slow) {
        usleep((useconds_t) atol(slow));
    }
    int err = envError("FAKEPA_INIT_ERROR");
    if (err) {
        return err;
    }
    pthread_mutex_lock(&gLock);
    gInitCount++;
    gInits++;
    if (!gRecord && getenv("FAKEPA_RECORD")) {
        gRecord = fopen(getenv("FAKEPA_RECORD"), "ab");
    }
    pthread_mutex_unlock(&gLock);
    return paNoError;
}

EXPORT PaError Pa_Terminate(void) {
    CALL();
    static long terminateCalls = 0;
    const char *slow = slowness("FAKEPA_TERMINATE_USEC", &terminateCalls);
    if (slow) {
        usleep((useconds_t) atol(slow));
    }
    pthread_mutex_lock(&gLock);
    PaError result = paNoError;
    if (gInitCount == 0) {
        result = paNotInitialized;
    } else {
        gInitCount--;
        gTerminates++;
    }
    if (gRecord) {
        fflush(gRecord);
    }
    pthread_mutex_unlock(&gLock);
    return result;
}

EXPORT const PaHostErrorInfo *Pa_GetLastHostErrorInfo(void) {
    CALL();
    static PaHostErrorInfo info = {paALSA, -19, "No such device"};
    return &info;
}

EXPORT PaHostApiIndex Pa_GetDefaultHostApi(void) {
    CALL();
    return gInitCount > 0 ? 0 : paNotInitialized;
}

EXPORT const PaHostApiInfo *Pa_GetHostApiInfo(PaHostApiIndex index) {
    CALL();
    /* A device host (ALSA) when its streams render on their own thread, as a
     * device's do; pumped by hand, a host of its own kind: nothing watches
     * such a stream for the blocks it renders. */
    static PaHostApiInfo device = {1, paALSA, "Fake Host API", 1, 0, 0};
    static PaHostApiInfo byHand = {1, paInDevelopment, "Fake Host API", 1, 0, 0};
    if (index != 0) {
        return NULL;
    }
    return getenv("FAKEPA_AUTOPUMP") ? &device : &byHand;
}

/* One output device, ALSA's own default as far as the engine can tell. */
EXPORT PaDeviceIndex Pa_GetDefaultOutputDevice(void) {
    CALL();
    return gInitCount > 0 ? 0 : paNoDevice;
}

EXPORT const PaDeviceInfo *Pa_GetDeviceInfo(PaDeviceIndex device) {
    CALL();
    static PaDeviceInfo info = {2, "default", 0, 0, 1, 0.005, 0.005, 0.05, 0.05, 48000.0};
    return device == 0 && gInitCount > 0 ? &info : NULL;
}

EXPORT PaHostApiIndex Pa_HostApiTypeIdToHostApiIndex(PaHostApiTypeId type) {
    CALL();
    return gInitCount > 0 && type == Pa_GetHostApiInfo(0)->type ? 0 : paHostApiNotFound;
}

EXPORT PaError Pa_OpenDefaultStream(PaStream **stream,
                                    int inputs,
                                    int outputs,
                                    PaSampleFormat format,
                                    double rate,
                                    unsigned long frames,
                                    PaStreamCallback *callback,
                                    void *userData) {
    CALL();
    int err = envError("FAKEPA_OPEN_ERROR");
    if (err) {
        return err;
    }
    pthread_mutex_lock(&gLock);
    if (gInitCount == 0) {
        pthread_mutex_unlock(&gLock);
        return paNotInitialized;
    }
    if (inputs != 0 || outputs != 1 || format != paFloat32 || rate != 48000.0 || frames != FRAMES
        || callback == NULL) {
        pthread_mutex_unlock(&gLock);
        return paInvalidSampleRate;
    }
    for (int i = 0; i < MAX_STREAMS; i++) {
        if (!gStreams[i].open) {
            memset(&gStreams[i], 0, sizeof(FakeStream));
            gStreams[i].open = 1;
            gStreams[i].callback = callback;
            gStreams[i].userData = userData;
            gLatest = i;
            gOpens++;
            *stream = &gStreams[i];
            pthread_mutex_unlock(&gLock);
            return paNoError;
        }
    }
    pthread_mutex_unlock(&gLock);
    return paInsufficientMemory;
}

EXPORT PaError Pa_OpenStream(PaStream **stream,
                             const PaStreamParameters *in,
                             const PaStreamParameters *out,
                             double rate,
                             unsigned long frames,
                             PaStreamFlags flags,
                             PaStreamCallback *callback,
                             void *userData) {
    CALL();
    static long slowOpens = 0;
    const char *slow = slowness("FAKEPA_OPEN_USEC", &slowOpens);
    /* FAKEPA_FAST_OPENS: so many opens first at full speed */
    static long openCalls = 0;
    const char *fast = getenv("FAKEPA_FAST_OPENS");
    if (fast && __atomic_add_fetch(&openCalls, 1, __ATOMIC_SEQ_CST) <= atol(fast)) {
        slow = NULL;
    }
    if (slow) {
        usleep((useconds_t) atol(slow));
    }
    if (out == NULL || out->device != 0 || flags != paNoFlag) {
        return paInvalidDevice;
    }
    return Pa_OpenDefaultStream(stream,
                                in ? in->channelCount : 0,
                                out->channelCount,
                                out->sampleFormat,
                                rate,
                                frames,
                                callback,
                                userData);
}

EXPORT const PaStreamInfo *Pa_GetStreamInfo(PaStream *handle) {
    CALL();
    /* no device buffer to fill: a started stream renders at once */
    static const PaStreamInfo info = {1, 0.0, 0.0, 48000.0};
    pthread_mutex_lock(&gLock);
    FakeStream *s = lookup(handle);
    pthread_mutex_unlock(&gLock);
    return s ? &info : NULL;
}

EXPORT PaError Pa_StartStream(PaStream *handle) {
    CALL();
    pthread_mutex_lock(&gLock);
    FakeStream *s = lookup(handle);
    if (!s) {
        pthread_mutex_unlock(&gLock);
        return paBadStreamPtr;
    }
    int err = envError("FAKEPA_START_ERROR");
    if (err || s->active) {
        pthread_mutex_unlock(&gLock);
        return err ? err : paStreamIsNotStopped;
    }
    const char *stall = getenv("FAKEPA_STALL");
    s->restartedSinceStall = stall && access(stall, F_OK) == 0;
    s->active = 1;
    __atomic_store_n(&s->stopRequested, 0, __ATOMIC_RELEASE);
    gStarts++;
    if (getenv("FAKEPA_AUTOPUMP")) {
        s->pumping = pthread_create(&s->pumpThread, NULL, pumpMain, s) == 0;
    }
    pthread_mutex_unlock(&gLock);
    return paNoError;
}

static PaError stopLocked(FakeStream *s) {
    if (!s->active && !s->pumping) {
        return paStreamIsStopped;
    }
    const int lost = !s->active; /* its device went away */
    const char *slow = getenv("FAKEPA_STOP_USEC");
    if (slow) {
        pthread_mutex_unlock(&gLock);
        usleep((useconds_t) atol(slow));
        pthread_mutex_lock(&gLock);
    }
    __atomic_store_n(&s->stopRequested, 1, __ATOMIC_RELEASE);
    if (s->pumping) {
        /* Waits for the callback in progress, as PortAudio does. */
        pthread_t thread = s->pumpThread;
        s->pumping = 0;
        pthread_mutex_unlock(&gLock);
        pthread_join(thread, NULL);
        pthread_mutex_lock(&gLock);
    }
    s->active = 0;
    return lost ? paUnanticipatedHostError : paNoError;
}

static PaError stopStream(PaStream *handle) {
    const long start = nowNs();
    pthread_mutex_lock(&gLock);
    FakeStream *s = lookup(handle);
    PaError result = s ? stopLocked(s) : paBadStreamPtr;
    pthread_mutex_unlock(&gLock);
    if (timing()) {
        keepMax(&gLongestStopNs, nowNs() - start);
    }
    return result;
}

EXPORT PaError Pa_StopStream(PaStream *handle) {
    CALL();
    return stopStream(handle);
}

EXPORT PaError Pa_AbortStream(PaStream *handle) {
    CALL();
    return stopStream(handle);
}

EXPORT PaError Pa_CloseStream(PaStream *handle) {
    CALL();
    /* FAKEPA_CLOSE_USEC: the first close takes that long */
    static int slowed = 0;
    const char *slowClose = getenv("FAKEPA_CLOSE_USEC");
    if (slowClose && !__atomic_exchange_n(&slowed, 1, __ATOMIC_SEQ_CST)) {
        usleep((useconds_t) atol(slowClose));
    }
    pthread_mutex_lock(&gLock);
    FakeStream *s = lookup(handle);
    if (!s) {
        pthread_mutex_unlock(&gLock);
        return paBadStreamPtr;
    }
    stopLocked(s);
    s->open = 0;
    gCloses++;
    pthread_mutex_unlock(&gLock);
    return paNoError;
}

EXPORT PaError Pa_IsStreamActive(PaStream *handle) {
    CALL();
    pthread_mutex_lock(&gLock);
    FakeStream *s = lookup(handle);
    PaError result = s ? s->active : paBadStreamPtr;
    pthread_mutex_unlock(&gLock);
    return result;
}

EXPORT PaError Pa_IsStreamStopped(PaStream *handle) {
    CALL();
    pthread_mutex_lock(&gLock);
    FakeStream *s = lookup(handle);
    PaError result = s ? !s->active : paBadStreamPtr;
    pthread_mutex_unlock(&gLock);
    return result;
}

/* ---- test controls ---- */

static FakeStream *latestOpenStream(void) {
    pthread_mutex_lock(&gLock);
    FakeStream *s = (gLatest >= 0 && gStreams[gLatest].open) ? &gStreams[gLatest] : NULL;
    pthread_mutex_unlock(&gLock);
    return s;
}

/* Runs job on a thread Python did not create, as PortAudio's would be, and
 * waits for it. Returns 0, or -1 if no thread could be made. */
static int runOnNativeThread(void *(*fn)(void *), void *job) {
    pthread_t thread;
    if (pthread_create(&thread, NULL, fn, job) != 0) {
        return -1;
    }
    pthread_join(thread, NULL);
    return 0;
}

typedef struct {
    FakeStream *stream;
    int blocks;
    float *out;
} PumpJob;

static void *pumpJob(void *arg) {
    PumpJob *job = (PumpJob *) arg;
    for (int b = 0; b < job->blocks; b++) {
        render(job->stream, job->out + (size_t) b * FRAMES);
    }
    return NULL;
}

/* Runs the newest stream's callback `blocks` times on a thread Python did not
 * create, whether or not the stream was started, writing FRAMES samples per
 * block to out. Returns 0, or -1 without an open stream. */
EXPORT int fakepa_pump(int blocks, float *out) {
    FakeStream *s = latestOpenStream();
    if (!s) {
        return -1;
    }
    PumpJob job = {s, blocks, out};
    return runOnNativeThread(pumpJob, &job);
}

/* Counters: 0 inits, 1 terminates, 2 opens, 3 closes, 4 calls with a handle
 * that is not open, 5 starts, 6 PortAudio initialisations outstanding, 7 open
 * streams, 8 calls made while a Pa_Initialize was under way, 9 calls made
 * while another thread was inside one. */
EXPORT long fakepa_counter(int which) {
    pthread_mutex_lock(&gLock);
    long value = -1;
    switch (which) {
        case 0:
            value = gInits;
            break;
        case 1:
            value = gTerminates;
            break;
        case 2:
            value = gOpens;
            break;
        case 3:
            value = gCloses;
            break;
        case 4:
            value = gBadHandles;
            break;
        case 5:
            value = gStarts;
            break;
        case 6:
            value = gInitCount;
            break;
        case 7:
            value = 0;
            for (int i = 0; i < MAX_STREAMS; i++) {
                value += gStreams[i].open;
            }
            break;
        case 8:
            value = __atomic_load_n(&gBesideInit, __ATOMIC_SEQ_CST);
            break;
        case 9:
            value = __atomic_load_n(&gOverlaps, __ATOMIC_SEQ_CST);
            break;
    }
    pthread_mutex_unlock(&gLock);
    return value;
}

typedef struct {
    FakeStream *stream;
    long blocks;
    float threshold;
    long *hits;
    int maxHits;
    int found;
    long nonzero;
} ScanJob;

static void *scanJob(void *arg) {
    ScanJob *job = (ScanJob *) arg;
    float block[FRAMES];
    for (long b = 0; b < job->blocks; b++) {
        render(job->stream, block);
        for (int j = 0; j < FRAMES; j++) {
            if (block[j] != 0.0f) {
                job->nonzero++;
            }
            if (block[j] >= job->threshold && job->found < job->maxHits) {
                job->hits[job->found++] = b * FRAMES + j;
            }
        }
    }
    return NULL;
}

/* Like fakepa_pump for runs too long to keep: records the frame indices of
 * up to maxHits samples at or above threshold, and returns how many samples
 * were not zero (or -1 without an open stream). */
EXPORT long fakepa_scan(long blocks, float threshold, long *hits, int maxHits) {
    FakeStream *s = latestOpenStream();
    if (!s) {
        return -1;
    }
    ScanJob job = {s, blocks, threshold, hits, maxHits, 0, 0};
    if (runOnNativeThread(scanJob, &job) != 0) {
        return -1;
    }
    for (int i = job.found; i < maxHits; i++) {
        hits[i] = -1;
    }
    return job.nonzero;
}

typedef struct {
    FakeStream *stream;
    long warmBlocks;
    long blocks;
    long counted;
} AllocJob;

static void *allocJob(void *arg) {
    AllocJob *job = (AllocJob *) arg;
    long (*count)(void) = (long (*)(void)) dlsym(RTLD_DEFAULT, "taktomat_test_thread_allocs");
    if (!count) {
        job->counted = -2;
        return NULL;
    }
    float block[FRAMES];
    for (long b = 0; b < job->warmBlocks; b++) {
        render(job->stream, block);
    }
    const long before = count();
    for (long b = 0; b < job->blocks; b++) {
        render(job->stream, block);
    }
    job->counted = count() - before;
    return NULL;
}

/* On a new thread, renders warmBlocks blocks, then `blocks` more, and returns
 * how many times the second run took or gave back memory on that thread:
 * -1 without an open stream, -2 when the counting library is not preloaded. */
EXPORT long fakepa_allocs_during(long warmBlocks, long blocks) {
    FakeStream *s = latestOpenStream();
    if (!s) {
        return -1;
    }
    AllocJob job = {s, warmBlocks, blocks, 0};
    return runOnNativeThread(allocJob, &job) != 0 ? -1 : job.counted;
}

/* Fills out[5] with the timings since the last call (callbacks timed, the
 * longest callback in ns, the longest not preempted, the preempted ones, the
 * longest Pa_StopStream) and starts them again. */
EXPORT void fakepa_timings(long *out) {
    long *slots[5] = {&gTimed, &gLongestNs, &gLongestOwnNs, &gPreempted, &gLongestStopNs};
    for (int i = 0; i < 5; i++) {
        out[i] = __atomic_exchange_n(slots[i], 0, __ATOMIC_RELAXED);
    }
}

/* Copies up to n block start times (see gBlockStarts) to out; returns how many. */
EXPORT long fakepa_block_starts(long *out, long n) {
    long have = __atomic_load_n(&gRecorded, __ATOMIC_ACQUIRE);
    have = have < MAX_STARTS ? have : MAX_STARTS;
    have = have < n ? have : n;
    memcpy(out, gBlockStarts, sizeof(long) * (size_t) have);
    return have;
}
