// Prints the owner and access list of a file or folder in their text form (SDDL), read as Windows
// Installer left them: how the installer's run under Wine reads the seed folder back, where Wine's
// icacls shows nothing.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: sightra-show-access PATH\n");
        return 2;
    }
    const SECURITY_INFORMATION wanted = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoA(argv[1], SE_FILE_OBJECT, wanted, nullptr, nullptr, nullptr, nullptr, &descriptor) !=
        ERROR_SUCCESS) {
        std::fprintf(stderr, "cannot read the access list of %s\n", argv[1]);
        return 1;
    }
    char* text = nullptr;
    const bool shown = ConvertSecurityDescriptorToStringSecurityDescriptorA(descriptor, SDDL_REVISION_1, wanted, &text,
                                                                            nullptr);
    if (shown) std::printf("%s\n", text);
    LocalFree(text);
    LocalFree(descriptor);
    return shown ? 0 : 1;
}
