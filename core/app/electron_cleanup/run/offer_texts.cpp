/*
 * Looks up the removal window's four texts for one language, either in given translations or in
 * the process-wide ones.
 */
#include "core/app/electron_cleanup/run/codes.hpp"
#include "core/i18n/export.hpp"
#include "core/i18n/lookup.hpp"

namespace desktop_core::app::electron_cleanup::run {

OfferTexts offer_texts(const i18n::Export& texts, std::string_view language, InstallScope scope) {
  const auto text = [&](std::string_view key) { return std::string(i18n::lookup(texts, language, key)); };
  return OfferTexts{
      text(kOfferTitleKey),
      text(scope == InstallScope::machine ? kOfferMachineMessageKey : kOfferUserMessageKey),
      text(kOfferNotNowKey),
      text(kOfferRemoveKey),
  };
}

OfferTexts offer_texts(std::string_view language, InstallScope scope) {
  return offer_texts(i18n::export_(), language, scope);
}

}  // namespace desktop_core::app::electron_cleanup::run
