#pragma once

#include <string>

namespace taktomat {

// PortAudio's JACK host cannot stop or close a stream, nor terminate, once
// its client is gone from its server: it waits ten minutes for a process
// thread that is gone, or asserts unregistering the stream's ports. Whether
// the client is still there is asked of the server itself: a probe client
// looks PortAudio's client up by name, on a thread of its own, for a bounded
// time. A server that does not answer (stopped, say) is taken for gone: the
// stream is then left to PortAudio, which costs its memory, never an abort.

// The gateway's, under PortAudio's lock. After a Pa_Initialize that began a
// new PortAudio session: whether it has a JACK host, and its client's name.
void noteJackServer(bool sessionHasJack, const std::string &client) noexcept;
// True when the session has no JACK host API, or the server answered within
// its bound that PortAudio's client is the one it knew.
bool jackClientAlive() noexcept;

} // namespace taktomat
