// How a seam is installed: the caller sets a pointer it keeps owning, and
// while none is set the seam falls back to a default of its own, made on
// first use and kept for the rest of the process.
#ifndef BRINDLEWAGONER_OS_INSTALLED_SEAM_H_
#define BRINDLEWAGONER_OS_INSTALLED_SEAM_H_

#include <memory>

// `*installed`; while it is null, first the default that `makeDefault` (a
// lambda: one type, so one default, per call site) returns is made once and
// set as `installed`. The default lives until the process ends.
template <typename Seam, typename MakeDefault>
Seam& InstalledOrDefault(Seam*& installed, MakeDefault makeDefault) {
  if (installed == nullptr) {
    static std::unique_ptr<Seam> fallback = makeDefault();
    installed = fallback.get();
  }
  return *installed;
}

#endif  // BRINDLEWAGONER_OS_INSTALLED_SEAM_H_
