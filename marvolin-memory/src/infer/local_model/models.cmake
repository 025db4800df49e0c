# The configuration check and device choice (marvolin_model_config), and the embedder and
# cross-encoder built on it (marvolin_local_model).
find_package(nlohmann_json 3 REQUIRED)

add_library(marvolin_model_config ${CMAKE_CURRENT_LIST_DIR}/config.cpp)
target_link_libraries(marvolin_model_config PUBLIC marvolin_common PRIVATE nlohmann_json::nlohmann_json)

add_library(marvolin_local_model
  ${CMAKE_CURRENT_LIST_DIR}/model_loading.cpp
  ${CMAKE_CURRENT_LIST_DIR}/embedder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cross_encoder.cpp)
target_link_libraries(marvolin_local_model
  PUBLIC marvolin_common marvolin_backend marvolin_model_config
  PRIVATE marvolin_tokenizer marvolin_tensor marvolin_usage)
