// How many controls are alive in this process: the library may be unloaded
// only when none is.
#ifndef RAVODUR_CONTROL_LIVE_CONTROLS_H_
#define RAVODUR_CONTROL_LIVE_CONTROLS_H_

namespace ravodur {

long LiveControls();
void ControlCreated();
void ControlDestroyed();

}  // namespace ravodur

#endif  // RAVODUR_CONTROL_LIVE_CONTROLS_H_
