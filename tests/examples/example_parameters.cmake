# The names that an example written as a function body assumes, as that function's parameters, by
# "<file>:<number>" (see ExtractExamples.cmake). An example that needs a name not listed here fails
# to compile, which is the sign to list it.
set("BLOCKSUPPORT_EXAMPLE_PARAMETERS_lib/include/algo_helpers.h:1"
    "const std::vector<float>& spectrum, float measured, std::int64_t capture_time_us, float& smoothed")
set("BLOCKSUPPORT_EXAMPLE_PARAMETERS_lib/include/fft.h:1"
    "const std::vector<std::complex<float>>& samples")
set("BLOCKSUPPORT_EXAMPLE_PARAMETERS_platform/quenvar/include/quenvar.h:2"
    "const std::string& path")
set("BLOCKSUPPORT_EXAMPLE_PARAMETERS_encoding/include/registered_blocks.h:1"
    "std::shared_ptr<DebugDataState> state, Quenvar::Block& block, const Quenvar::BlockConfiguration& first, const Quenvar::BlockConfiguration& second")
set("BLOCKSUPPORT_EXAMPLE_PARAMETERS_README.md:2"
    "std::int64_t frame_us, float sample, float& smoothed")
set("BLOCKSUPPORT_EXAMPLE_PARAMETERS_README.md:3"
    "const std::vector<std::complex<float>>& samples")
set("BLOCKSUPPORT_EXAMPLE_PARAMETERS_README.md:4"
    "Quenvar::BlockConfiguration& config")
set("BLOCKSUPPORT_EXAMPLE_PARAMETERS_README.md:5"
    "sd_bus* bus")
