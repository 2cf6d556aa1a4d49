#include "taktomat_pa.h"

#include <string>

PaDeviceIndex TaktomatPA::outputDevice() {
    // PortAudio's default output, save one case. ALSA's own default
    // ("default") unusable, that is whatever other ALSA device answered its
    // scan: with the ALSA plugins package its "jack" PCM, a JACK client of its
    // own that connects to ports a PipeWire graph (pw-jack) does not have, and
    // plays nothing. Where a JACK server answered PortAudio too, its own host
    // is the output.
    const PaDeviceIndex fallback = Pa_GetDefaultOutputDevice();
    const PaDeviceInfo *device = fallback == paNoDevice ? nullptr : Pa_GetDeviceInfo(fallback);
    const PaHostApiInfo *host = device == nullptr ? nullptr : Pa_GetHostApiInfo(device->hostApi);
    if (host == nullptr || host->type != paALSA || device->name == nullptr
        || std::string(device->name) == "default") {
        return fallback;
    }
    const PaHostApiIndex jackHost = Pa_HostApiTypeIdToHostApiIndex(paJACK);
    const PaHostApiInfo *jack = jackHost < 0 ? nullptr : Pa_GetHostApiInfo(jackHost);
    return jack == nullptr || jack->defaultOutputDevice == paNoDevice ? fallback
                                                                      : jack->defaultOutputDevice;
}
