#include "kit/LayerCache.h"

#include <cmath>
#include <cstring>
#include <optional>

namespace kz
{
namespace
{
bool layersEnabled = true;

// JUCE's software renderer, which paints every window on Linux and every image, does not publish
// its transform; its state stack is a protected member, readable from a derived class.
struct SoftwareRendererState : juce::LowLevelGraphicsSoftwareRenderer
{
    static juce::AffineTransform transformOf (juce::LowLevelGraphicsSoftwareRenderer& renderer)
    {
        auto& stack = renderer.*(&SoftwareRendererState::stack);
        return stack->transform.getTransform();
    }

    static juce::Image::PixelFormat formatOf (juce::LowLevelGraphicsSoftwareRenderer& renderer)
    {
        auto& stack = renderer.*(&SoftwareRendererState::stack);
        return stack->image.getFormat();
    }
};

struct DeviceGeometry
{
    juce::AffineTransform transform;
    juce::Image::PixelFormat format;
};

// g's transform from user coordinates to device pixels, if it is a plain scale and translation,
// and the pixel format it paints into.
std::optional<DeviceGeometry> deviceGeometryOf (juce::Graphics& g)
{
    auto* software = dynamic_cast<juce::LowLevelGraphicsSoftwareRenderer*> (&g.getInternalContext());
    if (software == nullptr)
        return {};

    const auto t = SoftwareRendererState::transformOf (*software);
    if (t.mat01 != 0.0f || t.mat10 != 0.0f || ! (t.mat00 > 0.0f) || ! (t.mat11 > 0.0f))
        return {};

    const auto format = SoftwareRendererState::formatOf (*software);
    if (format != juce::Image::RGB && format != juce::Image::ARGB)
        return {};
    return DeviceGeometry { t, format };
}
} // namespace

void LayerCache::setEnabled (bool on) noexcept { layersEnabled = on; }
bool LayerCache::isEnabled() noexcept { return layersEnabled; }

std::uint64_t LayerCache::mix (std::uint64_t key, float value) noexcept
{
    std::uint32_t bits = 0;
    std::memcpy (&bits, &value, sizeof bits);
    return mix (key, (std::uint64_t) bits);
}

bool LayerCache::prepare (juce::Graphics& g, juce::Rectangle<int> area, std::uint64_t key)
{
    if (! layersEnabled || area.isEmpty())
        return false;

    const auto geometry = deviceGeometryOf (g);
    if (! geometry)
        return false;
    const auto* device = &geometry->transform;

    // The image covers every device pixel the area touches; its pixels lie on the device's.
    const auto pixels = area.toFloat().transformedBy (*device).getSmallestIntegerContainer();
    if (pixels.isEmpty())
        return false;

    const auto render = device->translated ((float) -pixels.getX(), (float) -pixels.getY());
    const bool sameGeometry = image.isValid() && image.getWidth() == pixels.getWidth() && image.getHeight() == pixels.getHeight()
                           && render == renderTransform && geometry->format == deviceFormat;

    const auto exact = area.toFloat().transformedBy (*device);
    if (exact.toFloat() != pixels.toFloat())
        return false;

    deviceTransform = *device;
    devicePosition = pixels.getPosition();

    if (sameGeometry && key == renderedKey && ! stale)
        return true;

    if (! sameGeometry)
        image = juce::Image (juce::Image::RGB, pixels.getWidth(), pixels.getHeight(), false);
    deviceFormat = geometry->format;

    renderTransform = render;
    renderedKey = key;
    stale = true;
    return true;
}

void LayerCache::blit (juce::Graphics& g)
{
    // Back in device pixels, the image is copied pixel for pixel.
    juce::Graphics::ScopedSaveState state (g);
    g.addTransform (deviceTransform.inverted());
    g.setOpacity (1.0f);
    g.drawImageAt (image, devicePosition.getX(), devicePosition.getY());
}
} // namespace kz
