// The simulated microcontroller's two firmware slots: APP1 runs, APP2 receives upgrades
// and takes over at the next restart when it holds a valid image.
#pragma once

#include <cstdint>

#include "sim/sim_config.hpp"

namespace zub::sim {

class FirmwareSlots {
 public:
  explicit FirmwareSlots(const SimBoardConfig& config)
      : app1_(config.app1_version), app2_(config.app2_version), app2_valid_(config.app2_valid) {}

  uint32_t app1() const { return app1_; }
  uint32_t app2() const { return app2_; }
  bool app2_valid() const { return app2_valid_; }

  void set_app2(uint32_t version, bool valid) {
    app2_ = version;
    app2_valid_ = valid;
  }

  // The microcontroller starts again; it runs APP2 when that slot is valid, unless the
  // board is set to come back on its old firmware. APP2 keeps what it holds.
  void restart(bool keep_old) {
    if (app2_valid_ && !keep_old) app1_ = app2_;
  }

 private:
  uint32_t app1_;
  uint32_t app2_;
  bool app2_valid_;
};

}  // namespace zub::sim
