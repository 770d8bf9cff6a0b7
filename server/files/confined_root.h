// How a ConfinedRoot resolves names: with the kernel's guarded look-up where
// the system has one, else by walking the name one element at a time. Tests
// force the walk to check the fallback on systems that have both.
#pragma once

namespace kovira::files {

enum class ConfinedLookup { Kernel, Walk };

// True when the kernel's guarded look-up works on this system.
bool kernelLookupAvailable();
// Chooses the look-up for every ConfinedRoot from now on; returns the earlier
// choice. Kernel falls back to the walk where the kernel has no such look-up.
ConfinedLookup setConfinedLookup(ConfinedLookup lookup);

}  // namespace kovira::files
