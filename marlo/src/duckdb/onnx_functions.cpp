// Native ONNX inference. This build carries no ONNX Runtime binding, so it says so: the availability
// question answers false (the package then computes GNN predictions itself) and the two inference
// table functions refuse with a reason instead of answering anything.
#include "duckdb/capi.hpp"
#include "duckdb/engine.hpp"
#include "marlo/common/error.hpp"

#include <string>
#include <vector>

namespace marlo {
namespace glue {

namespace {

constexpr const char *kNoRuntime =
    " is not available: this build of the marlo engine has no ONNX Runtime binding, so it cannot run ONNX models";

void HasOnnxRuntime(duckdb_function_info info, duckdb_data_chunk input, duckdb_vector output) {
	idx_t rows = duckdb_data_chunk_get_size(input);
	for (idx_t row = 0; row < rows; row++) {
		capi::SetBool(output, row, false);
	}
}

template <const char *Name>
void RefuseBind(duckdb_bind_info) {
	throw MarloError(std::string(Name) + kNoRuntime);
}

void NeverInit(duckdb_init_info) {
}

void NeverProduce(duckdb_function_info, duckdb_data_chunk output) {
	duckdb_data_chunk_set_size(output, 0);
}

constexpr char kGnnInfer[] = "marlo_gnn_infer";
constexpr char kQuantileRegress[] = "marlo_onnx_quantile_regress";

template <const char *Name>
void RegisterRefusingTableFunction(duckdb_connection connection, size_t arguments) {
	auto spec = capi::TableFunction<RefuseBind<Name>, NeverInit, NeverProduce>(Name);
	for (size_t i = 0; i < arguments; i++) {
		spec.parameters.emplace_back(DUCKDB_TYPE_VARCHAR);
	}
	capi::RegisterTableFunction(connection, std::move(spec));
}

} // namespace

void RegisterOnnxFunctions(duckdb_connection connection, const std::shared_ptr<Engine> &engine) {
	capi::ScalarSpec has_runtime;
	has_runtime.name = "marlo_has_onnxruntime";
	has_runtime.result = DUCKDB_TYPE_BOOLEAN;
	has_runtime.body = HasOnnxRuntime;
	capi::RegisterScalars(connection, {has_runtime}, engine);
	RegisterRefusingTableFunction<kGnnInfer>(connection, 5);
	RegisterRefusingTableFunction<kQuantileRegress>(connection, 3);
}

} // namespace glue
} // namespace marlo
