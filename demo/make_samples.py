#!/usr/bin/env python3
"""Writes the sample messages of the demonstration and the end-to-end tests, one per row of the
default bases' verdict table, in English and Russian, with Python's email package. The QR code
of "qr-code.eml" is drawn by qrencode."""
import email.policy
import os
import subprocess
from email.message import EmailMessage

SAMPLES = [
    ("white-list.eml", "friend@example.com", "Lunch on Friday?",
     "Hi,\n\nare we still on for lunch on Friday? The usual place at noon.\n\nCheers"),
    ("black-list.eml", "news@example.org", "Новости недели",
     "Здравствуйте!\n\nПредлагаем ознакомиться с новостями этой недели.\n"),
    ("dnsbl.eml", "offers@example.org", "Quarterly report",
     "Please find the quarterly figures below.\n"),
    ("spam-terms.eml", "info@example.org", "Заработок без вложений",
     "Заработок без вложений! Вы выиграли главный приз, быстрый заработок для каждого.\n"),
    ("phishing.eml", "security@example.org", "Security alert: verify your account",
     "Dear customer,\n\nyour account has been suspended. Verify your account within 24 hours.\n"),
    ("probable-spam.eml", "club@example.org", "Weekend special",
     "Join us this weekend and get a casino bonus for every new member.\n"),
    ("clean.eml", "colleague@example.org", "Встреча в понедельник",
     "Коллеги, напоминаю о встрече в понедельник в 10:00. Повестка во вложении.\n"),
    ("qr-code.eml", "promo@example.org", "Your personal offer",
     "Scan the code in the picture to claim your offer.\n"),
]

# Attachments by sample: (file name, MIME type, bytes).
QR_URL = "http://spam.example.net/offer"


def attachments(name):
    if name != "qr-code.eml":
        return []
    png = subprocess.run(["qrencode", "-o", "-", QR_URL], check=True, capture_output=True).stdout
    return [("offer.png", ("image", "png"), png)]


def main():
    folder = os.path.dirname(os.path.abspath(__file__))
    for name, sender, subject, body in SAMPLES:
        message = EmailMessage(policy=email.policy.SMTP)
        message["From"] = sender
        message["To"] = "postmaster@example.com"
        message["Subject"] = subject
        message["Date"] = "Mon, 01 Dec 2025 10:00:00 +0000"
        message["Message-ID"] = "<%s@example.org>" % name.split(".")[0]
        message.set_content(body)
        for file_name, (main, sub), data in attachments(name):
            message.add_attachment(data, maintype=main, subtype=sub, filename=file_name)
        if message.is_multipart():
            message.set_boundary("=_" + name.split(".")[0])  # the same bytes on every run
        with open(os.path.join(folder, name), "wb") as out:
            out.write(message.as_bytes())


if __name__ == "__main__":
    main()
