// The one symbol the LV2 binary exports.
#include "lv2/Lv2Plugin.h"

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor (uint32_t index)
{
    return kz::lv2::descriptor (index);
}
