#pragma once

namespace Ombrik::Foundation {

// Unicode normalisation forms of String::normalize.
enum NormalizationForm
{
    eNormalizationFormD = 0,
    eNormalizationFormKD = 1,
    eNormalizationFormC = 2,
    eNormalizationFormKC = 3
};

} // namespace Ombrik::Foundation
