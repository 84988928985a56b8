// Texts fixed when the program is built (generated from build_info.cc.in).
#ifndef FILECOURIER_APP_BUILD_INFO_H_
#define FILECOURIER_APP_BUILD_INFO_H_

namespace filecourier {

// Operating system and processor of the build: "linux/amd64", "linux/386",
// "linux/arm64".
extern const char buildPlatform[];
// Seven hex digits of the git revision ("0000000" without git), the build's
// UTC date and time: "1a2b3c4.20240131.235959".
extern const char buildVersion[];

}  // namespace filecourier

#endif  // FILECOURIER_APP_BUILD_INFO_H_
