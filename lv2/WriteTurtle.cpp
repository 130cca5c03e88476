// Writes the LV2 bundle's description from the port table and the engine's parameter table:
//
//   kz_lv2_turtle <bundle folder> <binary file name>
//
// manifest.ttl names the two plug-ins and their binary; KZLoudness.ttl describes them.
#include "lv2/Lv2Ports.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace
{
using namespace kz::lv2;
using kz::kParameters;

std::string str (std::string_view s) { return std::string (s); }

// Numbers as Turtle decimals, whatever the locale.
std::string decimal (float v)
{
    char text[32];
    std::snprintf (text, sizeof (text), "%.1f", (double) v);
    std::string s (text);
    for (auto& c : s)
        if (c == ',')
            c = '.';
    return s == "-0.0" ? "0.0" : s;
}

const char* const kPrefixes = "@prefix doap:  <http://usefulinc.com/ns/doap#> .\n"
                              "@prefix foaf:  <http://xmlns.com/foaf/0.1/> .\n"
                              "@prefix lv2:   <http://lv2plug.in/ns/lv2core#> .\n"
                              "@prefix pg:    <http://lv2plug.in/ns/ext/port-groups#> .\n"
                              "@prefix pprop: <http://lv2plug.in/ns/ext/port-props#> .\n"
                              "@prefix rdf:   <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
                              "@prefix rdfs:  <http://www.w3.org/2000/01/rdf-schema#> .\n"
                              "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n"
                              "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n"
                              "@prefix urid:  <http://lv2plug.in/ns/ext/urid#> .\n\n";

std::string lufsUnit() { return "<" + str (kStereoUri) + ":lufs>"; }

std::string unitOf (std::string_view unit)
{
    if (unit == "LUFS")
        return lufsUnit();
    if (unit == "dB")
        return "units:db";
    if (unit == "s")
        return "units:s";
    return {};
}

std::string portHead (std::uint32_t index, bool input, const char* type, std::string_view symbol, std::string_view name)
{
    std::ostringstream s;
    s << "\t\ta lv2:" << (input ? "InputPort" : "OutputPort") << " , lv2:" << type << " ;\n"
      << "\t\tlv2:index " << index << " ;\n"
      << "\t\tlv2:symbol \"" << symbol << "\" ;\n"
      << "\t\tlv2:name \"" << name << "\" ;\n";
    return s.str();
}

std::string range (float lowest, float highest, float defaultValue)
{
    return "\t\tlv2:default " + decimal (defaultValue) + " ;\n\t\tlv2:minimum " + decimal (lowest) + " ;\n\t\tlv2:maximum "
           + decimal (highest) + " ;\n";
}

// A port's statements end with " ;"; the last one's ends the port.
std::string closePort (std::string statements)
{
    statements.erase (statements.size() - 3); // " ;\n"
    return "\t[\n" + statements + "\n\t]";
}

std::string parameterPort (std::uint32_t index, const kz::ParameterInfo& p)
{
    std::string s = portHead (index, true, "ControlPort", p.id, p.name) + range (p.lowest, p.highest, p.defaultValue);
    if (p.isChoice())
    {
        s += "\t\tlv2:portProperty lv2:integer , lv2:enumeration ;\n";
        for (std::size_t i = 0; i < p.texts.size(); ++i)
            s += "\t\tlv2:scalePoint [ rdfs:label \"" + str (p.texts[i]) + "\" ; rdf:value " + std::to_string (i) + " ] ;\n";
        return closePort (s);
    }
    if (p.skew != 1.0f)
        s += "\t\tlv2:portProperty pprop:logarithmic ;\n"; // finer at the low end, as in the other formats
    else
        s += "\t\tpprop:rangeSteps " + std::to_string ((int) std::lround ((p.highest - p.lowest) / p.step) + 1) + " ;\n";
    s += "\t\tunits:unit " + unitOf (p.unit) + " ;\n";
    return closePort (s);
}

std::string pluginDescription (const Variant& v)
{
    const bool stereo = v.channels == 2;
    const std::string uri = "<" + str (v.uri) + ">";
    const std::string inGroup = "<" + str (v.uri) + "#input>", outGroup = "<" + str (v.uri) + "#output>";
    const char* const groupType = stereo ? "pg:StereoGroup" : "pg:MonoGroup";
    const char* const roles[] = { stereo ? "pg:left" : "pg:center", "pg:right" };

    std::ostringstream s;
    s << inGroup << "\n\ta pg:InputGroup , " << groupType << " ;\n\tlv2:symbol \"input\" ;\n\trdfs:label \"Input\" .\n\n";
    s << outGroup << "\n\ta pg:OutputGroup , " << groupType << " ;\n\tlv2:symbol \"output\" ;\n\trdfs:label \"Output\" ;\n"
      << "\tpg:source " << inGroup << " .\n\n";

    s << uri << "\n"
      << "\ta lv2:Plugin , lv2:DynamicsPlugin , doap:Project ;\n"
      << "\tdoap:name \"" << v.name << "\" ;\n"
      << "\tdoap:description \"Keeps a signal at a chosen loudness under a peak ceiling\" ;\n"
      << "\tdoap:license <http://usefulinc.com/doap/licenses/gpl> ;\n"
      << "\tdoap:maintainer [\n"
      << "\t\ta foaf:Person ;\n"
      << "\t\tfoaf:name \"Kestrel Zone Audio\" ;\n"
      << "\t\tfoaf:homepage <https://kestrelzone.audio> ;\n"
      << "\t\tfoaf:mbox <mailto:support@kestrelzone.audio> ;\n"
      << "\t] ;\n"
      // 1.0's LV2 was 0.0; a new minor version tells hosts this one replaces it.
      << "\tlv2:minorVersion 2 ;\n"
      << "\tlv2:microVersion 0 ;\n"
      << "\tlv2:optionalFeature lv2:hardRTCapable , urid:map ;\n"
      << "\tlv2:extensionData state:interface ;\n"
      << "\tpg:mainInput " << inGroup << " ;\n"
      << "\tpg:mainOutput " << outGroup << " ;\n"
      << "\tlv2:port\n";

    std::string ports;
    const auto add = [&ports] (const std::string& port) { ports += (ports.empty() ? "" : " ,\n") + port; };
    const auto n = (std::uint32_t) v.channels;
    for (std::uint32_t c = 0; c < n; ++c)
    {
        const auto number = std::to_string (c + 1);
        add (closePort (portHead (c, true, "AudioPort", "audio_in_" + number, "Audio In " + number) + "\t\tpg:group " + inGroup
                        + " ;\n\t\tlv2:designation " + roles[c] + " ;\n"));
    }
    for (std::uint32_t c = 0; c < n; ++c)
    {
        const auto number = std::to_string (c + 1);
        add (closePort (portHead (n + c, false, "AudioPort", "audio_out_" + number, "Audio Out " + number) + "\t\tpg:group "
                        + outGroup + " ;\n\t\tlv2:designation " + roles[c] + " ;\n"));
    }

    const auto first = firstControlPort (v.channels);
    for (std::size_t p = 0; p < kParameters.size(); ++p)
        add (parameterPort (first + (std::uint32_t) p, kParameters[p]));

    // The host's bypass. Not lv2:toggled: some hosts give a toggled port FALSE until told otherwise,
    // which would run the plug-in bypassed; as a plain integer its default of 1 holds.
    add (closePort (portHead (first + kEnabledPort, true, "ControlPort", kEnabled.symbol, kEnabled.name)
                    + range (kEnabled.lowest, kEnabled.highest, kEnabled.defaultValue)
                    + "\t\tlv2:designation lv2:enabled ;\n"
                      "\t\tlv2:portProperty lv2:integer , lv2:connectionOptional , pprop:notOnGUI ;\n"));

    add (closePort (portHead (first + kLatencyPort, false, "ControlPort", kLatency.symbol, kLatency.name)
                    + "\t\tlv2:minimum " + decimal (kLatency.lowest) + " ;\n\t\tlv2:maximum " + decimal (kLatency.highest)
                    + " ;\n\t\tlv2:designation lv2:latency ;\n"
                      "\t\tlv2:portProperty lv2:reportsLatency , lv2:integer , lv2:connectionOptional , pprop:notOnGUI ;\n"
                      "\t\tunits:unit units:frame ;\n"));

    for (const auto* r : { &kGain, &kLoudness })
        add (closePort (portHead (first + (r == &kGain ? kGainPort : kLoudnessPort), false, "ControlPort", r->symbol, r->name)
                        + "\t\tlv2:minimum " + decimal (r->lowest) + " ;\n\t\tlv2:maximum " + decimal (r->highest) + " ;\n"
                        + "\t\tlv2:portProperty lv2:connectionOptional ;\n"
                        + "\t\tunits:unit " + (r == &kGain ? std::string ("units:db") : lufsUnit()) + " ;\n"));

    s << ports << " .\n";
    return s.str();
}

bool write (const std::string& path, const std::string& text)
{
    std::ofstream out (path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (! out)
        std::fprintf (stderr, "kz_lv2_turtle: cannot write %s\n", path.c_str());
    return (bool) out;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf (stderr, "usage: kz_lv2_turtle <bundle folder> <binary file name>\n");
        return 2;
    }
    const std::string folder = argv[1], binary = argv[2];

    std::string manifest = "@prefix lv2:  <http://lv2plug.in/ns/lv2core#> .\n"
                           "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n\n";
    for (const auto& v : kVariants)
        manifest += "<" + str (v.uri) + ">\n\ta lv2:Plugin ;\n\tlv2:binary <" + binary + "> ;\n\trdfs:seeAlso <KZLoudness.ttl> .\n\n";

    std::string description = kPrefixes;
    description += lufsUnit() + "\n\ta units:Unit ;\n\trdfs:label \"loudness units relative to full scale\" ;\n"
                                "\tunits:symbol \"LUFS\" ;\n\tunits:render \"%.1f LUFS\" .\n\n";
    for (const auto& v : kVariants)
        description += pluginDescription (v) + "\n";

    return write (folder + "/manifest.ttl", manifest) && write (folder + "/KZLoudness.ttl", description) ? 0 : 1;
}
