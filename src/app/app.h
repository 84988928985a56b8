#ifndef FILECOURIER_APP_APP_H_
#define FILECOURIER_APP_APP_H_

namespace filecourier {

// The program's entry: one pass, then the process ends.
int Main(int argc, char** argv);

}  // namespace filecourier

#endif  // FILECOURIER_APP_APP_H_
