// The control's three properties and their persistence.
#include "control/kerrow_state.h"
#include "ravodur/error.h"
#include "ravodur/kerrow.h"
#include "ravodur/property_bag.h"

namespace ravodur {

namespace {

constexpr char kAcpuWait[] = "AcpuWait";
constexpr char kTxStr[] = "TxStr";
constexpr char kRxStr[] = "RxStr";
constexpr char kEmptyFrame[] = "0";

// The TxStr and RxStr setters call this before touching state, so at design time they throw with
// the stored value and the change notice untouched. AcpuWait has no such check.
void RequireRunMode(const HostSite& site) {
  if (!site.UserMode()) {
    throw Error(errc::kDesignTimeSet, "Property cannot be set at design time");
  }
}

}  // namespace

double Kerrow::AcpuWait() const {
  return s_->AcpuWait;
}

void Kerrow::AcpuWait(double New_AcpuWait) {
  s_->AcpuWait = New_AcpuWait;
  s_->services.site().PropertyChanged(kAcpuWait);
}

std::string Kerrow::TxStr() const {
  return s_->TxStr;
}

void Kerrow::TxStr(const std::string& New_TxStr) {
  RequireRunMode(s_->services.site());
  s_->TxStr = New_TxStr;
  s_->services.site().PropertyChanged(kTxStr);
}

std::string Kerrow::RxStr() const {
  return s_->RxStr;
}

void Kerrow::RxStr(const std::string& New_RxStr) {
  RequireRunMode(s_->services.site());
  s_->RxStr = New_RxStr;
  s_->services.site().PropertyChanged(kRxStr);
}

// These are the same defaults WriteProperties passes, so a fresh control matches every default
// when saved.
void Kerrow::UserControl_InitProperties() {
  s_->AcpuWait = 0;
  s_->TxStr = kEmptyFrame;
  s_->RxStr = kEmptyFrame;
}

void Kerrow::UserControl_ReadProperties(PropertyBag& PropBag) {
  // Converted first, stored after: a value that cannot convert leaves the
  // control as it was. A stored AcpuWait that is no number is damage, not 0.
  double acpu_wait = 0;
  try {
    acpu_wait = PropBag.ReadProperty(kAcpuWait, int16_t{0}).ToDouble();
  } catch (const Error& e) {
    // Only a plain type mismatch, such as stored text that is not a number, is reported as a
    // damaged property file. A system error or any other failure passes through unchanged.
    if (e.Number() != errc::kTypeMismatch || e.IsSystemError()) throw;
    throw Error(errc::kPropertyFile, "the stored AcpuWait is not a number");
  }
  std::string tx = PropBag.ReadProperty(kTxStr, kEmptyFrame).ToText();
  std::string rx = PropBag.ReadProperty(kRxStr, kEmptyFrame).ToText();
  s_->AcpuWait = acpu_wait;
  s_->TxStr = std::move(tx);
  s_->RxStr = std::move(rx);
}

void Kerrow::UserControl_WriteProperties(PropertyBag& PropBag) {
  // The default is an integer 0 and the value a double. SameValue compares numbers by value, so an
  // AcpuWait of 0.0 still counts as the default.
  PropBag.WriteProperty(kAcpuWait, s_->AcpuWait, int16_t{0});
  PropBag.WriteProperty(kTxStr, s_->TxStr, kEmptyFrame);
  PropBag.WriteProperty(kRxStr, s_->RxStr, kEmptyFrame);
}

}  // namespace ravodur
