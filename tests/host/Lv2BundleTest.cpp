#include "PluginHost.h"

#include <dlfcn.h>

using kzhost::Format;
using kzhost::Hosted;

namespace
{
// The LV2 descriptor as LV2 core lays it out; only the URI is read here.
struct Lv2Descriptor
{
    const char* uri;
};
using DescriptorFunction = const Lv2Descriptor* (*) (uint32_t);

juce::StringArray linesOf (const juce::File& f)
{
    juce::StringArray lines;
    lines.addLines (f.loadFileAsString());
    lines.trim();
    return lines;
}

// The subject of "a <type>" in a Turtle file written one statement per line, and the value of
// one of its predicates that is an IRI ("lv2:binary <x.so> ;" gives "x.so").
struct Subject
{
    juce::String name;
    juce::StringArray statements;

    juce::String iriOf (const juce::String& predicate) const
    {
        for (const auto& s : statements)
            if (s.startsWith (predicate + " <"))
                return s.fromFirstOccurrenceOf ("<", false, false).upToFirstOccurrenceOf (">", false, false);
        return {};
    }
};

std::vector<Subject> subjectsOfType (const juce::File& ttl, const juce::String& type)
{
    std::vector<Subject> found;
    const auto lines = linesOf (ttl);
    for (int i = 0; i + 1 < lines.size(); ++i)
        if (! lines[i].startsWith ("@") && ! lines[i].endsWith (";") && ! lines[i].endsWith (".")
            && lines[i].isNotEmpty() && lines[i + 1] == "a " + type + " ;")
        {
            Subject s { lines[i].trimCharactersAtStart ("<").trimCharactersAtEnd (">"), {} };
            for (int j = i + 1; j < lines.size() && lines[j].isNotEmpty(); ++j)
                s.statements.add (lines[j]);
            found.push_back (s);
        }
    return found;
}
} // namespace

// The bundle names one plug-in, by the project's URI, in a binary that exists and that declares
// the same URI itself: a host that reads the manifest can instantiate what it finds.
TEST (Lv2Bundle, ManifestUriMatchesTheBinary)
{
    const auto manifest = kzhost::lv2Bundle().getChildFile ("manifest.ttl");
    ASSERT_TRUE (manifest.existsAsFile());

    const auto plugins = subjectsOfType (manifest, "lv2:Plugin");
    ASSERT_EQ (plugins.size(), 1u);
    EXPECT_EQ (plugins[0].name, kzhost::lv2Uri());

    const auto binary = kzhost::lv2Bundle().getChildFile (plugins[0].iriOf ("lv2:binary"));
    ASSERT_TRUE (binary.existsAsFile()) << binary.getFullPathName();

    void* library = dlopen (binary.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE (library, nullptr) << dlerror();
    if (auto descriptorOf = reinterpret_cast<DescriptorFunction> (dlsym (library, "lv2_descriptor")))
    {
        const auto* first = descriptorOf (0);
        ASSERT_NE (first, nullptr);
        EXPECT_STREQ (first->uri, plugins[0].name.toRawUTF8());
        EXPECT_EQ (descriptorOf (1), nullptr);
    }
    else
    {
        ADD_FAILURE() << "the binary exports no lv2_descriptor";
    }
    dlclose (library);
}

// The description carries the five parameters, writable and readable, and a latency port.
TEST (Lv2Bundle, DescriptionDeclaresTheFiveParametersAndLatency)
{
    const auto manifest = kzhost::lv2Bundle().getChildFile ("manifest.ttl");
    const auto plugins = subjectsOfType (manifest, "lv2:Plugin");
    ASSERT_EQ (plugins.size(), 1u);
    const auto dsp = kzhost::lv2Bundle().getChildFile (plugins[0].iriOf ("rdfs:seeAlso"));
    ASSERT_TRUE (dsp.existsAsFile()) << dsp.getFullPathName();

    const auto params = subjectsOfType (dsp, "lv2:Parameter");
    const char* ids[] = { "target", "speed", "range", "ceil", "lim" };
    const char* names[] = { "Target", "Speed", "Range", "Ceiling", "Limiter" };
    ASSERT_EQ (params.size(), 5u);
    const auto text = dsp.loadFileAsString().removeCharacters ("\t\n ");
    for (size_t i = 0; i < 5; ++i)
    {
        EXPECT_EQ (params[i].name, juce::String ("plug:") + ids[i]);
        EXPECT_TRUE (params[i].statements.contains (juce::String ("rdfs:label \"") + names[i] + "\" ;")) << ids[i];
    }
    EXPECT_TRUE (text.contains ("patch:writableplug:target,plug:speed,plug:range,plug:ceil,plug:lim;"));
    EXPECT_TRUE (text.contains ("patch:readableplug:target,plug:speed,plug:range,plug:ceil,plug:lim;"));
    EXPECT_TRUE (text.contains ("lv2:designationlv2:latency;"));
    EXPECT_TRUE (text.contains ("lv2:portPropertylv2:reportsLatency"));
}

// The maker in the description: name, web site and e-mail. The e-mail must be a mailto: IRI:
// a bare address is a relative IRI, which hosts resolve to a file inside the bundle.
TEST (Lv2Bundle, DescriptionNamesTheMakerWithAMailAddress)
{
    const auto manifest = kzhost::lv2Bundle().getChildFile ("manifest.ttl");
    const auto plugins = subjectsOfType (manifest, "lv2:Plugin");
    ASSERT_EQ (plugins.size(), 1u);
    const auto dsp = kzhost::lv2Bundle().getChildFile (plugins[0].iriOf ("rdfs:seeAlso"));

    const auto lines = linesOf (dsp);
    const int first = lines.indexOf ("a foaf:Person ;");
    ASSERT_GE (first, 0);
    juce::StringArray maker;
    for (int i = first + 1; i < lines.size() && ! lines[i].startsWith ("]"); ++i)
        maker.add (lines[i]);
    EXPECT_TRUE (maker.contains ("foaf:name \"Kestrel Zone Audio\" ;")) << maker.joinIntoString ("\n");
    EXPECT_TRUE (maker.contains ("foaf:homepage <https://kestrelzone.audio> ;")) << maker.joinIntoString ("\n");
    EXPECT_TRUE (maker.contains ("foaf:mbox <mailto:support@kestrelzone.audio> ;")) << maker.joinIntoString ("\n");
}

// A host finds the plug-in by its URI in the bundle's folder, and the parameters it instantiates
// are the five of the description, under the plug-in's own IDs.
TEST (Lv2Bundle, LoadsByUriWithTheFiveParameters)
{
    juce::LV2PluginFormat format;
    const auto uris = format.searchPathsForPlugins (juce::FileSearchPath (kzhost::lv2Bundle().getParentDirectory().getFullPathName()),
                                                    false, false);
    EXPECT_TRUE (uris.contains (kzhost::lv2Uri())) << uris.joinIntoString (", ");

    Hosted host (Format::lv2);
    ASSERT_NE (host.plugin, nullptr) << host.error;
    EXPECT_EQ (host->getPluginDescription().fileOrIdentifier, kzhost::lv2Uri());
    EXPECT_EQ (host->getPluginDescription().pluginFormatName, "LV2");

    // Each of the five, by its name, carries the plug-in's own parameter ID.
    const char* ids[] = { "target", "speed", "range", "ceil", "lim" };
    for (int i = 0; i < kzhost::kNumParameters; ++i)
    {
        auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (host.parameter (kzhost::kNames[i]));
        ASSERT_NE (hosted, nullptr) << kzhost::kNames[i];
        EXPECT_TRUE (hosted->getParameterID().endsWith (kzhost::lv2Uri() + ":" + ids[i])) << hosted->getParameterID();
    }
}
