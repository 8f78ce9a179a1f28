// The MIDI back end on RtMidi, the process default.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "kestrin_core/midi_backend.h"

namespace kestrin_core {

// The client name under which the program's own ports appear to every program, this one
// included: ALSA and JACK list a program's own ports among the others, so the name must not
// start with the synthesizer's port prefix, and listings skip ports whose name starts with it.
inline constexpr std::string_view MIDI_CLIENT_NAME = "Halcyra Updater";

// Windows multimedia MIDI (WinMM) on Windows; ALSA's sequencer or JACK on Linux.
enum class MidiSystem { Alsa, Jack, WindowsMultimedia };

// The systems the program uses, in the order they are tried.
#ifdef _WIN32
inline const std::vector<MidiSystem> DEFAULT_MIDI_SYSTEMS = {MidiSystem::WindowsMultimedia};
#else
inline const std::vector<MidiSystem> DEFAULT_MIDI_SYSTEMS = {MidiSystem::Alsa, MidiSystem::Jack};
#endif

// A back end that uses the first of `systems` whose client can be created; when none can, every
// listing is empty. RtMidi does not fall back by itself: on a machine without an ALSA sequencer
// its default choice fails outright.
std::unique_ptr<MidiBackend>
make_rtmidi_backend(std::vector<MidiSystem> systems = DEFAULT_MIDI_SYSTEMS);

} // namespace kestrin_core
