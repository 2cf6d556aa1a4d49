#pragma once

class TaktomatBase;

namespace taktomat {

// Beats whose notification could not be made on the audio thread in time (a
// Python thread held the interpreter lock) are delivered by one thread of the
// engine's, per process, as soon as the lock can be had: in order, each once,
// and only to the callable that was set when the click was decided.

// Engines, from their constructor and destructor (any thread).
void addDeliveryEngine(TaktomatBase *engine);
void removeDeliveryEngine(TaktomatBase *engine) noexcept;

// Interpreter lock held: makes the delivery thread if there is none yet.
void startBeatDelivery() noexcept;

// Audio thread: there are beats to deliver. Never waits.
void wakeBeatDelivery() noexcept;

// True on the delivery thread, where beat callables run as on the audio thread.
bool onDeliveryThread() noexcept;

// The exit hook, interpreter lock held, notifications already blocked: lets
// the delivery thread finish what it is doing (at most 2 s) so that it never
// asks for the lock again.
void stopBeatDeliveryForExit();

// In a forked child, on its only thread: the delivery thread stayed behind
// with the parent, and so do the beats it had still to deliver.
void resetBeatDeliveryAfterFork() noexcept;

} // namespace taktomat
