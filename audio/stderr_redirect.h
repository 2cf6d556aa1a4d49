#pragma once

// Hide and restore the process's standard error around noisy back-end start-up.
// Exported unmangled so that other native code in the process can use them.
extern "C" {
__attribute__((visibility("default"))) void mute_stderr();
__attribute__((visibility("default"))) void unmute_stderr();
}
