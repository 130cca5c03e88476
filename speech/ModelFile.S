/* The model file, built into the library as read-only data, so that nothing is read from disk or
   fetched when the detector runs. KZ_SILERO_MODEL is its path, in quotes. */
#if defined(__APPLE__)
#define SYMBOL(name) _##name
    .const_data
#else
#define SYMBOL(name) name
    .section .rodata
#endif
    .globl SYMBOL(kz_silero_model_begin)
    .globl SYMBOL(kz_silero_model_end)
    .balign 16
SYMBOL(kz_silero_model_begin):
    .incbin KZ_SILERO_MODEL
SYMBOL(kz_silero_model_end):
    .byte 0

#if defined(__linux__) && defined(__ELF__)
    .section .note.GNU-stack,"",%progbits
#endif
