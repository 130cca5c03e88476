#pragma once

#include <JuceHeader.h>

namespace kz
{
// The plug-in's palette; every colour is opaque.
inline const juce::Colour kBg { 0xFF10131C };     // window and editor background
inline const juce::Colour kPanel { 0xFF181D2A };  // panels, buttons, lists and menus
inline const juce::Colour kCyan { 0xFF19F0D8 };   // accent: arcs, lit buttons, outlines
inline const juce::Colour kCream { 0xFFF7ECD2 };  // text and knob pointer
inline const juce::Colour kBlue { 0xFF3D8BFF };   // on-colour of switches
inline const juce::Colour kOrange { 0xFFFF9F43 }; // alerts, warnings and cuts

// Colour c with its alpha byte replaced, the way translucent palette colours are written.
inline juce::Colour withAlphaByte (juce::Colour c, int alphaByte) { return c.withAlpha ((juce::uint8) alphaByte); }
} // namespace kz
