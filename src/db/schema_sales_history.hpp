// The DDL of sales.sqlite at its current version (SALES_DB_VERSION): the
// archived sales with their lines and the totals of each business day. A new
// file is created from these texts; a file of an older version reaches the
// same tables through the ladder's steps (sales_database.cpp). A change here
// therefore needs its step there, and the version one higher: the ladder test
// walks a file of every earlier version up and compares it with a new file.
// Constants, usable from any thread.
#pragma once

#include <string_view>

namespace belmo::db::schema {

extern const std::string_view CREATE_HISTORY_SALES;
extern const std::string_view CREATE_HISTORY_SALE_ITEMS;
extern const std::string_view CREATE_HISTORY_DAILY_TOTALS;
extern const std::string_view CREATE_IDX_HISTORY_SALES_CREATED_AT_UTC;
extern const std::string_view CREATE_IDX_HISTORY_SALE_ITEMS_SALE;

}  // namespace belmo::db::schema
