// The one symbol the LV2 binary exports (LV2_SYMBOL_EXPORT declares it extern "C").
#include "lv2/Lv2Plugin.h"

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor (uint32_t index)
{
    return kz::lv2::descriptor (index);
}
