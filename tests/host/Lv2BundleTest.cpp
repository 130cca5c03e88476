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

// The bundle names two plug-ins, the stereo one by the project's URI and a mono one, in a binary
// that exists and declares the same URIs itself, in the same order: a host that reads the manifest
// can instantiate what it finds.
TEST (Lv2Bundle, ManifestUrisMatchTheBinary)
{
    const auto manifest = kzhost::lv2Bundle().getChildFile ("manifest.ttl");
    ASSERT_TRUE (manifest.existsAsFile());

    const auto plugins = subjectsOfType (manifest, "lv2:Plugin");
    ASSERT_EQ (plugins.size(), 2u);
    EXPECT_EQ (plugins[0].name, kzhost::lv2Uri());
    EXPECT_EQ (plugins[1].name, kzhost::lv2Uri() + "-mono");
    EXPECT_EQ (plugins[0].iriOf ("lv2:binary"), plugins[1].iriOf ("lv2:binary"));

    const auto binary = kzhost::lv2Bundle().getChildFile (plugins[0].iriOf ("lv2:binary"));
    ASSERT_TRUE (binary.existsAsFile()) << binary.getFullPathName();

    void* library = dlopen (binary.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE (library, nullptr) << dlerror();
    if (auto descriptorOf = reinterpret_cast<DescriptorFunction> (dlsym (library, "lv2_descriptor")))
    {
        for (uint32_t i = 0; i < 2; ++i)
        {
            const auto* d = descriptorOf (i);
            ASSERT_NE (d, nullptr);
            EXPECT_STREQ (d->uri, plugins[i].name.toRawUTF8());
        }
        EXPECT_EQ (descriptorOf (2), nullptr);
    }
    else
    {
        ADD_FAILURE() << "the binary exports no lv2_descriptor";
    }
    dlclose (library);
}

// The description requires no feature of a host, declares the five parameters as control ports
// under their IDs, and reports the latency on the standard port.
TEST (Lv2Bundle, DescriptionDeclaresTheFiveParameterPortsAndLatency)
{
    const auto manifest = kzhost::lv2Bundle().getChildFile ("manifest.ttl");
    const auto plugins = subjectsOfType (manifest, "lv2:Plugin");
    ASSERT_EQ (plugins.size(), 2u);
    const auto dsp = kzhost::lv2Bundle().getChildFile (plugins[0].iriOf ("rdfs:seeAlso"));
    ASSERT_TRUE (dsp.existsAsFile()) << dsp.getFullPathName();

    const auto text = dsp.loadFileAsString().removeCharacters ("\t\n ");
    EXPECT_FALSE (text.contains ("requiredFeature"));
    EXPECT_TRUE (text.contains ("lv2:optionalFeaturelv2:hardRTCapable,urid:map;"));
    for (const char* id : { "target", "speed", "range", "ceil", "lim", "enabled", "latency", "gain", "loudness" })
        EXPECT_TRUE (text.contains (juce::String ("lv2:symbol\"") + id + "\";")) << id;
    EXPECT_TRUE (text.contains ("lv2:designationlv2:latency;"));
    EXPECT_TRUE (text.contains ("lv2:portPropertylv2:reportsLatency"));
    EXPECT_TRUE (text.contains ("lv2:designationlv2:enabled;"));
    EXPECT_FALSE (text.contains ("AtomPort"));
    EXPECT_FALSE (text.contains ("toggled")); // a host's default FALSE for a toggled port would bypass
}

// The maker in the description: name, web site and e-mail. The e-mail must be a mailto: IRI:
// a bare address is a relative IRI, which hosts resolve to a file inside the bundle.
TEST (Lv2Bundle, DescriptionNamesTheMakerWithAMailAddress)
{
    const auto manifest = kzhost::lv2Bundle().getChildFile ("manifest.ttl");
    const auto plugins = subjectsOfType (manifest, "lv2:Plugin");
    ASSERT_EQ (plugins.size(), 2u);
    const auto dsp = kzhost::lv2Bundle().getChildFile (plugins[0].iriOf ("rdfs:seeAlso"));

    const auto lines = linesOf (dsp);
    for (int first = lines.indexOf ("a foaf:Person ;"), found = 0; found < 2; ++found, first = lines.indexOf ("a foaf:Person ;", false, first + 1))
    {
        ASSERT_GE (first, 0) << "the maker of plug-in " << found;
        juce::StringArray maker;
        for (int i = first + 1; i < lines.size() && ! lines[i].startsWith ("]"); ++i)
            maker.add (lines[i]);
        EXPECT_TRUE (maker.contains ("foaf:name \"Kestrel Zone Audio\" ;")) << maker.joinIntoString ("\n");
        EXPECT_TRUE (maker.contains ("foaf:homepage <https://kestrelzone.audio> ;")) << maker.joinIntoString ("\n");
        EXPECT_TRUE (maker.contains ("foaf:mbox <mailto:support@kestrelzone.audio> ;")) << maker.joinIntoString ("\n");
    }
}

// A host finds both plug-ins by their URIs in the bundle's folder, and the parameters it
// instantiates are the five control ports, under the plug-in's own IDs as port symbols.
TEST (Lv2Bundle, LoadsByUriWithTheFiveParameters)
{
    juce::LV2PluginFormat format;
    const auto uris = format.searchPathsForPlugins (juce::FileSearchPath (kzhost::lv2Bundle().getParentDirectory().getFullPathName()),
                                                    false, false);
    EXPECT_TRUE (uris.contains (kzhost::lv2Uri())) << uris.joinIntoString (", ");
    EXPECT_TRUE (uris.contains (kzhost::lv2Uri() + "-mono")) << uris.joinIntoString (", ");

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
        EXPECT_EQ (hosted->getParameterID(), juce::String ("sym:") + ids[i]);
    }
}
