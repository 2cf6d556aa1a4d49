#pragma once

namespace taktomat {

// PortAudio's JACK host cannot stop or close a stream, nor terminate, once
// its server has gone: it waits ten minutes for a process thread that is
// gone, or asserts, or crashes in libjack. These tell whether that server is
// still the one PortAudio's session connected to, without asking libjack
// (a second client beside a dead one corrupts libjack's shared state): by the
// server's socket, which goes with the server and is new for a new one.

// After a Pa_Initialize that began a new PortAudio session.
void noteJackServer() noexcept;
// True when the session has no JACK host API, or its server is still there.
bool jackClientAlive() noexcept;
// A session initialised: has it a JACK host API (a client of a JACK server)?
bool sessionHasJack() noexcept;

} // namespace taktomat
