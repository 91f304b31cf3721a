#pragma once

// The module-wide tuning values of the database's "cfg.txt". Each settings store builds a whole
// new record and publishes it with one guarded swap, so a checker always reads one consistent
// record and a failed store changes nothing.

#include <cstdint>
#include <memory>

namespace ap {

struct Settings {
    int32_t url_force_exact_matching_threshold = 4;
    float url_stop_scanning_rating_threshold = -2.0f;
    float url_match_length_factor_scale = 0.03f;
    int32_t url_base_match_length_factor_threshold = 4;
    float url_no_exact_base_penalty = 0.1f;
    float url_no_exact_right_bound_penalty = 0.05f;
    float url_no_right_bound_penalty = 0.25f;
    float url_no_exact_left_bound_penalty = 0.05f;
    float url_no_left_bound_penalty = 0.25f;
    float url_no_suffix_right_bound_penalty = 0.1f;
    float url_no_exact_suffix_penalty = 0.15f;
    float url_no_suffix_penalty = 0.23f;
    float test_f = 0.0f;
    double test_d = 0.0;
    int32_t test_i = 0;
    int32_t relaible_hi_words_count = 2000;
    double relaible_hi_words_threshold = 30.0;
    int32_t relaible_total_to_lex_div = 60;
    int32_t relaible_final_weight_div = 250;
    double relaible_final_threshold = 1.2;
    double relaible_silent_threshold = 1000000.0;
    uint64_t db_stamp = 0;
    double web_relaible_phish_thresh = 0.75;
    double web_relaible_silent_thresh = 1.1;
    int32_t web_relaible_has_extended_classifier = 0;
    int32_t web_relaible_collect_extended_stats = 0;
    double web_middle_phish_thresh = 0.75;
    double web_middle_silent_thresh = 1.1;
    int32_t web_middle_has_extended_classifier = 0;
    double web_simple_phish_thresh = 0.75;
    double web_simple_silent_thresh = 1.1;
    int32_t web_simple_has_extended_classifier = 0;
    double mail_relaible_phish_thresh = 0.75;
    double mail_relaible_silent_thresh = 1.1;
    int32_t dbg_slowdown = 0;
    double web_silent_if_no_orgs = 100.0;
};

// The record of the last store built (the defaults before any); never null.
std::shared_ptr<const Settings> GetSettings();
void PublishSettings(std::shared_ptr<const Settings> settings);

}  // namespace ap
