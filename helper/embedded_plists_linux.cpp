// The registration data that the privileged-helper facility reads from the executable itself:
// the bundle information and the launchd job, each an XML property list in a section of its
// own. The files are generated at configure time (TOVI_HELPER_*_PLIST give their paths).
__asm__(
    ".pushsection __info_plist,\"a\",@progbits\n"
    ".incbin \"" TOVI_HELPER_INFO_PLIST
    "\"\n"
    ".popsection\n"
    ".pushsection __launchd_plist,\"a\",@progbits\n"
    ".incbin \"" TOVI_HELPER_LAUNCHD_PLIST
    "\"\n"
    ".popsection\n");
