#pragma once

namespace taktomat {

// A forked child never touches its parent's audio: its engines let go of the
// parent's streams and PortAudio session without calling PortAudio, and
// nothing inherited is freed twice. Installed once, at module import.
void installForkHandler();

} // namespace taktomat
