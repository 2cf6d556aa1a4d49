#pragma once

#include <mutex>

namespace taktomat {

// PortAudio's session, shared by every engine of the process. PortAudio
// counts initialisations; its initialisation and device scans are not
// thread-safe, so engines on different Python threads take turns under
// portAudioLock(), which the audio thread never takes.
std::mutex &portAudioLock();

// portAudioLock() held for all of these.
// After a Pa_Initialize of ours that succeeded.
void sessionInitialised();
// An engine's initialisation is left counted for good: a stream of it cannot
// be closed (its JACK server died, or PortAudio never came back from it), and
// Pa_Terminate would close it. From then on no Pa_Terminate ends the session.
void leaveSessionInitialised();
// Ends one initialisation of ours, or leaves it where the session's JACK
// server died (its host would assert in Pa_Terminate).
void endInitialisation();
// What PortAudio never came back from (starting or ending its session), or
// null: it is inside its own set-up or teardown for good, and nothing more is
// asked of it.
const char *sessionStuck();
// A Pa_Initialize, or a Pa_OpenStream, that did not come back within its
// bound: what it was, said at every later initialisation instead of calling
// in beside it.
void sessionStuckIn(const char *what);
// In a forked child whose parent used JACK: nothing of that client can be used.
bool sessionIsParentsJack();

// In a forked child, on its only thread: PortAudio still holds the parent's
// session (its count, its host APIs, a JACK client whose threads stayed
// behind), which no Pa_Terminate of ours may end.
void forgetParentSessionAfterFork() noexcept;

} // namespace taktomat
