#pragma once

namespace taktomat {

// False once the interpreter is shutting down: from then on the audio thread
// must not try to take the interpreter lock.
bool notificationsAllowed() noexcept;
// True once the interpreter has begun to finalise.
bool interpreterFinalizing() noexcept;
// Called by the exit hook, before the interpreter starts finalising.
void blockNotifications() noexcept;
// Module import: an earlier interpreter's exit hook left the gate closed.
void allowNotifications() noexcept;

} // namespace taktomat
