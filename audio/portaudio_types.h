#pragma once

// PortAudio's types as the rest of the module sees them, declared as
// portaudio.h declares them, so that only the gateway includes PortAudio
// itself: the renderer's callback signature and the handles the engine keeps.
// The gateway checks each constant against PortAudio's own.
typedef void PaStream;
typedef int PaError;
typedef unsigned long PaStreamCallbackFlags;
struct PaStreamCallbackTimeInfo;

namespace taktomat::pa {

using Callback = int(const void *input,
                     void *output,
                     unsigned long frameCount,
                     const PaStreamCallbackTimeInfo *timeInfo,
                     PaStreamCallbackFlags statusFlags,
                     void *userData);

constexpr PaError kNoError = 0;
constexpr PaError kBadStreamPtr = -9988;
constexpr PaError kUnanticipatedHostError = -9999;
constexpr int kContinue = 0; // what a callback returns to be called again

// What a call says when it did not come back within its bound.
constexpr PaError kNoAnswer = -1; // no PortAudio error has this value

} // namespace taktomat::pa
