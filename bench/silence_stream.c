/* The floor for the engine's CPU cost: a PortAudio stream of the engine's
 * format whose callback only writes silence. Prints the frames played and the
 * process's CPU seconds from start to stop. */
#include <portaudio.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

static long gFrames; /* __atomic */
static long gTarget;
static sem_t gDone;

static int silence(const void *in,
                   void *out,
                   unsigned long frames,
                   const PaStreamCallbackTimeInfo *time,
                   PaStreamCallbackFlags flags,
                   void *user) {
    (void) in, (void) time, (void) flags, (void) user;
    memset(out, 0, frames * sizeof(float));
    const long played = __atomic_add_fetch(&gFrames, (long) frames, __ATOMIC_RELAXED);
    if (played >= gTarget && played - (long) frames < gTarget) {
        sem_post(&gDone); /* once */
    }
    return paContinue;
}

static double cpuSeconds(void) {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (double) (u.ru_utime.tv_sec + u.ru_stime.tv_sec)
           + (double) (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int main(int argc, char **argv) {
    gTarget = (long) (atof(argc > 1 ? argv[1] : "10") * 48000);
    sem_init(&gDone, 0, 0);
    PaStream *stream = NULL;
    if (Pa_Initialize() != paNoError
        || Pa_OpenDefaultStream(&stream, 0, 1, paFloat32, 48000, 128, silence, NULL)
               != paNoError) {
        fprintf(stderr, "no stream\n");
        return 1;
    }
    const double before = cpuSeconds();
    Pa_StartStream(stream);
    sem_wait(&gDone);
    Pa_StopStream(stream);
    const double cpu = cpuSeconds() - before;
    Pa_CloseStream(stream);
    Pa_Terminate();
    printf("%ld %.6f\n", __atomic_load_n(&gFrames, __ATOMIC_RELAXED), cpu);
    return 0;
}
