#pragma once

namespace taktomat {

// Beats whose notification could not be made on the audio thread in time (a
// Python thread held the interpreter lock) are delivered by one thread of the
// engine's, per process, as soon as the lock can be had: in order, each once,
// and only to the callable that was set when the click was decided. It waits
// for the lock as a Python thread does, and asks the holder to let go as one
// would.

// Interpreter lock held: makes the delivery thread if there is none yet.
void startBeatDelivery() noexcept;

// Audio thread: there are beats to deliver. Never waits.
void wakeBeatDelivery() noexcept;

// True on the delivery thread, where beat callables run as on the audio thread.
bool onDeliveryThread() noexcept;

// The exit hook, interpreter lock held, notifications already blocked: lets
// the delivery thread finish what it is doing, for at most 2 s. A callable
// still running then is ended by CPython when it next asks for the lock
// (it unwinds the thread), which nothing of ours may stop.
void stopBeatDeliveryForExit();

// In a forked child, on its only thread: the delivery thread stayed behind
// with the parent, and so do the beats it had still to deliver.
void resetBeatDeliveryAfterFork() noexcept;
// In a forked child once Python runs again, interpreter lock held: a new
// delivery thread for the callables the child inherited.
void restartBeatDeliveryAfterFork() noexcept;

} // namespace taktomat
