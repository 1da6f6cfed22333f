/*
 * Settles each request value once, at construction, so that code using the fields need not know
 * which source supplied them.
 */
#include "bootstrap/RuxParameters.h"

#include "bootstrap/UpdatePolicyManager.h"
#include "foundation/OrvaneKit/TARN3Constants.h"

namespace TC = OrvaneKit::TARN3Constants;
using platform::foundation::Value;

RuxParameters::RuxParameters(TARN3HandlerDirectories directories_, std::optional<bool> useHttps_,
                             std::optional<std::string> ruxLocation_,
                             std::optional<std::string> cdnLocation_,
                             const ALCPolicyManaging* policyManager,
                             std::optional<std::string> product_,
                             std::optional<std::string> subscriptionId,
                             std::optional<std::string> fixedToken_)
    : directories(std::move(directories_)) {
  std::optional<ALCPolicy> policy;
  // Read once, so both locations come from the same policy; a null manager leaves it unset.
  if (policyManager) policy = policyManager->alcPolicy();
  useHttps = useHttps_.value_or(true);
  // A given empty string still counts as given and wins over the policy, which is consulted only
  // when the argument is absent.
  ruxLocation = ruxLocation_ ? *ruxLocation_ : policy ? policy->ruxLocation : std::string();
  cdnLocation = cdnLocation_ ? *cdnLocation_ : policy ? policy->cdnLocation : std::string();
  product = product_.value_or(TC::defaultProduct);
  Dictionary tag;
  tag.set("tag", Value(TC::recommendedTag));
  subscription.set(subscriptionId.value_or(TC::quarnelSubscriptionId), Value(std::move(tag)));
  fixedToken = fixedToken_.value_or("");
}
