/*
 * Turns refusal codes into the Chinese sentences the user reads; for a stopped upload the local
 * item stands before the sentence.
 */
#include "ui/RefusalWords.h"

std::string RefusalWords::Of(DiskRefusal refusal) {
  switch (refusal) {
    case DiskRefusal::kFileExists:
      return "目标文件已经存在，不能重复添加";
    case DiskRefusal::kFolderExists:
      return "目标文件夹已经存在，不能重复添加";
    case DiskRefusal::kUploading:
      return "文件正在上传，不能改名";
    case DiskRefusal::kBadName:
      return "名称中不能含有 \\ | 或换行符，长度不能超过 1024 字节";
    case DiskRefusal::kTooDeep:
      return "网盘上的文件夹最多 256 层";
    case DiskRefusal::kNotFound:
      return "网盘上没有这一项";
    // kNone would get the database sentence as well, so the overload below tests for it first.
    case DiskRefusal::kCatalog:
    case DiskRefusal::kNone:
      break;
  }
  return "无法写入设置数据库（原因见日志）";
}

std::string RefusalWords::Of(const UploadProblem& problem) {
  if (problem.refusal == DiskRefusal::kNone) return problem.local + "：" + problem.detail;
  return problem.local + "：" + Of(problem.refusal);
}
